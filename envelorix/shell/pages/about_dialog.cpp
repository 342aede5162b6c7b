/*
 * Builds the modal About dialog. A scroll area holds a width-capped column with a header (name,
 * version, tagline and the icon when one loads) and a rich-text body. The body is assembled from
 * three constant tables that pair a translation key with its English fallback. Every visible text
 * goes through td, which defers to parent_td for this dialog. The secondary text colour comes from
 * the current palette, so it follows light and dark themes. The Close button rejects the dialog.
 */
#include "envelorix/shell/pages/about_dialog.h"

#include "envelorix/core/constants.h"
#include "envelorix/lang/translation.h"
#include "envelorix/core/utils.h"
#include "envelorix/widgets/ui_style.h"
#include "envelorix/widgets/screen_fit.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace envelorix {

namespace {

// A translation key and the English text shown when no translation is found for it.
struct AboutText {
    const char *key;
    const char *english;
};

// Each entry becomes one "- " line under its heading, in table order.
constexpr AboutText kHighlights[] = {
    {"about.highlight_1",
     "Batch mail sending from the desktop with reusable templates, mail profiles, and address-book lookups"},
    {"about.highlight_2",
     "Workflow-driven sending from folders, mailbox responders, scheduled sends, and backup/archive jobs"},
    {"about.highlight_3",
     "Built-in protections for duplicate sends, address-book validation, error reporting, and runtime incident "
     "tracking"},
    {"about.highlight_4",
     "One desktop workflow hub for SMTP sending, IMAP polling, template rendering, attachments, and history"},
};

constexpr AboutText kFeatures[] = {
    {"about.feature_1",
     "Send from Folder workflows with filename patterns, variable extraction, attachments, retries, and sent/error "
     "folder handling"},
    {"about.feature_2",
     "Respond to Emails workflows with sender, subject, and body matching, plus reply, send, and forward actions"},
    {"about.feature_3", "Scheduled send workflows for recurring delivery with template and attachment support"},
    {"about.feature_4",
     "Address books for recipient lookup, template variables, workflow matching, and language-aware mail template "
     "selection"},
    {"about.feature_5",
     "Mail templates with HTML and plain-text bodies, inline images, sender variables, and per-language variants"},
    {"about.feature_6",
     "Runtime logs, workflow incidents, dashboard metrics, duplicate-prevention memory, and optional error-report "
     "emails"},
};

constexpr AboutText kCare[] = {
    {"about.care_1",
     "Use at your own risk and configure workflows, templates, recipients, and intervals carefully"},
    {"about.care_2", "Review runtime logs, history, incidents, and error reports regularly"},
    {"about.care_3",
     "Duplicate-prevention memory helps reduce loops, but misconfiguration can still cause wrong recipients, "
     "repeated sends, throttling, spam flags, or blacklisting"},
    {"about.care_4", "Test with small batches first before enabling larger unattended runs"},
};

}  // namespace

AboutEnvelorixDialog::AboutEnvelorixDialog(QWidget *parent) : QDialog(parent) {
    // For example, the title reads "About" + ' ' + APP_NAME, or the translation of "about.about"
    // followed by the name.
    setWindowTitle(td(QStringLiteral("about.about"), QStringLiteral("About")) + QLatin1Char(' ') + APP_NAME);
    setModal(true);
    // Asks for 960x720 but lets resize_within_screen fit it to the screen; 760x500 is the smallest
    // the user can shrink it to.
    resize_within_screen(this, QSize(960, 720));
    setMinimumSize(760, 500);
    // The window icon uses the full-size image; a missing file or a null pixmap leaves the default
    // icon.
    if (const auto icon_path = resolve_app_icon_png()) {
        const QPixmap pixmap = QPixmap::fromImage(read_png_image(*icon_path));
        if (!pixmap.isNull()) setWindowIcon(QIcon(pixmap));
    }

    auto *layout = new QVBoxLayout(this);
    auto *scroll = new QScrollArea(this);
    // Resizable content follows the viewport's width, so the labels wrap instead of scrolling
    // sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    layout->addWidget(scroll);

    auto *container = new QWidget(scroll);
    auto *container_layout = new QVBoxLayout(container);
    container_layout->setContentsMargins(22, 22, 22, 22);
    auto *column = new QWidget(container);
    // With stretch factors 1, 100, 1 the column takes nearly all the width until it hits 780;
    // beyond that the side stretches take the rest. For example, at 1000 px inside the margins,
    // each side gets 110.
    column->setMaximumWidth(780);
    auto *column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(18);
    // Centred by stretches and held at the top by one below, not by aligning the layouts: an
    // aligned layout, or a vertical one around a column narrower than itself, gives the
    // column less than the height of its wrapped texts.
    auto *centring = new QHBoxLayout();
    centring->addStretch(1);
    centring->addWidget(column, 100);
    centring->addStretch(1);
    container_layout->addLayout(centring);
    // Leaves any extra height below the content when the window is taller than the text.
    container_layout->addStretch(1);

    auto *header = new QHBoxLayout();
    header->setSpacing(14);
    header->setAlignment(Qt::AlignTop);
    auto *text_column = new QVBoxLayout();
    text_column->setContentsMargins(0, 0, 0, 0);
    text_column->setSpacing(8);
    auto *title = new QLabel(_build_header_title_text(), column);
    title->setTextFormat(Qt::RichText);
    title->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    title->setStyleSheet(QStringLiteral("font-size: 13px; line-height: 1.35;"));
    // A Maximum vertical policy keeps the unwrapped title from growing taller than its size hint.
    title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    text_column->addWidget(title);
    auto *tagline = new QLabel(
        td(QStringLiteral("about.tagline"),
           QStringLiteral("Workflow-driven desktop mail automation with reusable profiles, templates, and guarded "
                          "batch processing.")),
        column);
    tagline->setObjectName(QStringLiteral("tagline"));
    tagline->setWordWrap(true);
    tagline->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    tagline->setTextInteractionFlags(Qt::TextSelectableByMouse);
    tagline->setStyleSheet(QStringLiteral("color:") + _secondary_text_color() + QStringLiteral("; font-size:13px;"));
    tagline->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    text_column->addWidget(tagline);
    header->addLayout(text_column, 1);
    // Without an icon, the text column fills the whole header.
    if (const auto icon = _load_about_icon()) {
        auto *icon_label = new QLabel(column);
        icon_label->setObjectName(QStringLiteral("about_icon"));
        icon_label->setPixmap(*icon);
        icon_label->setAlignment(Qt::AlignTop | Qt::AlignRight);
        icon_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        header->addWidget(icon_label, 0, Qt::AlignTop | Qt::AlignRight);
    }
    column_layout->addLayout(header);

    // The body is one label holding all three sections, so the user can select across headings.
    auto *body = new QLabel(_build_about_text(), column);
    body->setObjectName(QStringLiteral("about_body"));
    body->setTextFormat(Qt::RichText);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body->setStyleSheet(QStringLiteral("font-size: 13px; line-height: 1.45;"));
    column_layout->addWidget(body);
    // Set after the children exist, so the scroll area sizes the finished container.
    scroll->setWidget(container);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(td(QStringLiteral("common.close"), QStringLiteral("Close")));
    // The Close button has the reject role, so it closes the dialog with a Rejected result.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Text lookups go through parent_td with this dialog, so a translation reached from the parent
// replaces the fallback.
QString AboutEnvelorixDialog::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

std::optional<QPixmap> AboutEnvelorixDialog::_load_about_icon() const {
    const auto path = resolve_app_icon_png();
    if (!path) return std::nullopt;
    const QPixmap pixmap = QPixmap::fromImage(read_png_image(*path));
    if (pixmap.isNull()) return std::nullopt;
    // Fits the image within 76x76 keeping its shape; for example, a 512x256 image becomes 76x38.
    return pixmap.scaled(76, 76, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Two stacked blocks: APP_NAME at 24 px bold, then the translated "Version", a space and VERSION
// in the secondary colour at 13 px.
QString AboutEnvelorixDialog::_build_header_title_text() const {
    return QStringLiteral("<div style=\"font-size:24px; font-weight:700;\">") + APP_NAME +
           QStringLiteral("</div><div style=\"color:") + _secondary_text_color() +
           QStringLiteral("; font-size:13px; margin-top:4px;\">") +
           td(QStringLiteral("about.version"), QStringLiteral("Version")) + QLatin1Char(' ') + VERSION +
           QStringLiteral("</div>");
}

// Read from the palette at each call, so it matches the palette current when the HTML is built.
QString AboutEnvelorixDialog::_secondary_text_color() const { return secondary_text_color(palette()); }

QString AboutEnvelorixDialog::_build_about_text() const {
    auto heading = [this](const char *key, const char *english) {
        return QStringLiteral("<div style=\"font-size:15px; font-weight:700;\">") +
               td(QLatin1String(key), QLatin1String(english)) + QStringLiteral("</div>");
    };
    // Generic over the list so the one lambda serves all three constant arrays, whatever their
    // lengths.
    auto items = [this](const auto &list) {
        QString html;
        for (const AboutText &item : list)
            html += QStringLiteral("<div>- ") + td(QLatin1String(item.key), QLatin1String(item.english)) +
                    QStringLiteral("</div>");
        return html;
    };
    const QString br = QStringLiteral("<br>");
    // Each section is a bold heading, a break and its bullet lines, with a break between sections.
    return heading("about.highlights", "Highlights") + br + items(kHighlights) + br +
           heading("about.features", "Features") + br + items(kFeatures) + br +
           heading("about.use_with_care", "Use With Care") + br + items(kCare);
}

}  // namespace envelorix
