/*
 * Builds a modal preview of one template set: a subject line, an HTML tab, a plain-text tab and a
 * combo of the set's languages. Each variant adds one combo entry whose data is its code as
 * variant_code gives it. Choosing an entry calls show_language, which renders the matching
 * variant, or else the default one, through the template service with the shared context and fills
 * the three views. The two free helpers make the combo labels and the one-line subject.
 */
#include "envelorix/shell/template_preview_dialog.h"

#include "envelorix/core/utils.h"
#include "envelorix/lang/translation.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/shell/app_presenters.h"
#include "envelorix/widgets/screen_fit.h"

#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace envelorix {

namespace {

// Codes are compared after trimming and lowercasing, and a blank code counts as English, so " DE "
// and "de" match and "" becomes "en".
QString variant_code(const MailTemplate &variant) {
    const QString code = unicode_lower(variant.lang_code.trimmed());
    return code.isEmpty() ? QStringLiteral("en") : code;
}

}  // namespace

// Only a code found among the interface languages is named, by language_label with the given
// translate; the name paired with it in the list is not used, and any other code comes back
// unchanged.
QString template_language_label(const QString &lang_code, const TranslateFn &translate) {
    for (const auto &[code, name] : get_available_ui_languages())
        if (code == lang_code) return language_label(code, translate);
    return lang_code;
}

QString one_line_subject(const QString &subject) {
    // A run of CR and LF characters, together with the white space on both sides of it, becomes
    // one blank: "Hello \r\n  world" gives "Hello world". Trimming first drops breaks at the ends,
    // and an empty or blank subject shows as "-".
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    QString line = subject.trimmed();
    line.replace(breaks, QStringLiteral(" "));
    return line.isEmpty() ? QStringLiteral("-") : line;
}

TemplatePreviewDialog::TemplatePreviewDialog(const QString &set_name, std::vector<MailTemplate> variants,
                                             const MailTemplate &default_variant, Json context,
                                             const MailTemplateService &renderer, QWidget *parent)
    : QDialog(parent),
      _variants(std::move(variants)),
      _default_variant(default_variant),
      _context(std::move(context)),
      _renderer(renderer) {
    setModal(true);
    resize_within_screen(this, QSize(980, 760));
    setWindowTitle(set_name.isEmpty()
                       ? td(QStringLiteral("common.mail_template"), QStringLiteral("Mail Template"))
                       : parent_format_translation(this, QStringLiteral("dialog.template_preview_title"),
                                                   QStringLiteral("Template Preview - {name}"),
                                                   {{QStringLiteral("name"), set_name}}));
    auto *layout = new QVBoxLayout(this);
    auto *top = new QHBoxLayout();
    subject_label = new QLabel(this);
    // Plain text, so any markup in a subject shows as typed.
    subject_label->setTextFormat(Qt::PlainText);
    subject_label->setWordWrap(true);
    subject_label->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
    top->addWidget(subject_label, 1);
    top->addStretch();
    auto *language_label = new QLabel(td(QStringLiteral("settings.language"), QStringLiteral("Language")) +
                                          QLatin1Char(':'),
                                      this);
    top->addWidget(language_label);
    language_combo = new QComboBox(this);
    language_label->setBuddy(language_combo);
    language_combo->setAccessibleName(language_label->text());
    top->addWidget(language_combo);
    layout->addLayout(top);

    tabs = new QTabWidget(this);
    html_view = new QTextBrowser(this);
    html_view->setReadOnly(true);
    html_view->setOpenLinks(false);
    // Relative image sources (resources/template-images/...) resolve in the data folder.
    html_view->document()->setBaseUrl(QUrl::fromLocalFile(executable_root_dir() + QLatin1Char('/')));
    text_view = new QPlainTextEdit(this);
    text_view->setReadOnly(true);
    tabs->addTab(html_view, td(QStringLiteral("template.tab_html"), QStringLiteral("HTML")));
    tabs->addTab(text_view, td(QStringLiteral("template.tab_text"), QStringLiteral("Text")));
    // Each view is named by its tab for screen readers.
    html_view->setAccessibleName(tabs->tabText(0));
    text_view->setAccessibleName(tabs->tabText(1));
    layout->addWidget(tabs, 1);

    auto *bottom = new QHBoxLayout();
    bottom->addStretch();
    auto *close_button = new QPushButton(td(QStringLiteral("common.close"), QStringLiteral("Close")), this);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    bottom->addWidget(close_button);
    layout->addLayout(bottom);

    const QString default_code = variant_code(_default_variant);
    for (const MailTemplate &variant : _variants) {
        const QString code = variant_code(variant);
        QString label =
            template_language_label(code, [this](const QString &key, const QString &fallback) { return td(key, fallback); });
        // A code outside the interface languages reads as "xx (xx)", the same shape as the named
        // ones.
        if (label == code) label = QStringLiteral("%1 (%1)").arg(code);
        // The marker goes only on a variant that is flagged as the default language and whose code
        // is the default variant's; a flag on any other code shows nothing.
        if (variant.is_default_language && code == default_code)
            label += QStringLiteral("  ") + td(QStringLiteral("common.default"), QStringLiteral("default"));
        language_combo->addItem(label, code);
    }
    // findData gives -1 when no entry has the default code, and the maximum with 0 then picks the
    // first entry. With no variants at all currentData is empty, so show_language falls back to
    // the default variant.
    language_combo->setCurrentIndex(std::max(0, language_combo->findData(default_code)));
    show_language(language_combo->currentData().toString());
    // Connected only after the first rendering, because adding the first item to the empty combo
    // emits the signal and would render a variant during the fill.
    connect(language_combo, &QComboBox::currentIndexChanged, this,
            [this] { show_language(language_combo->currentData().toString()); });
}

QString TemplatePreviewDialog::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

void TemplatePreviewDialog::show_language(const QString &lang_code) {
    // The first variant whose normalised code matches is shown, and without a match the default
    // variant is. Each call renders anew; nothing is cached.
    MailTemplate chosen = _default_variant;
    for (const MailTemplate &variant : _variants) {
        if (variant_code(variant) == lang_code) {
            chosen = variant;
            break;
        }
    }
    const RenderedBundle bundle = _renderer.render_bundle(chosen, _context);
    subject_label->setText(td(QStringLiteral("template.subject"), QStringLiteral("Subject")) + QStringLiteral(": ") +
                           one_line_subject(bundle.subject));
    html_view->setHtml(bundle.html);
    text_view->setPlainText(bundle.text);
}

}  // namespace envelorix
