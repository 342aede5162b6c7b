#pragma once

// Shows one template set rendered in each of its languages: the subject on one line, the
// HTML and the plain text on two tabs, and a choice of the language.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/lang/translation.h"

#include <QDialog>
#include <vector>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QTabWidget;
class QTextBrowser;

namespace envelorix {

class MailTemplateService;

// "<language name> (<code>)", or the bare code outside the interface languages.
QString template_language_label(const QString &lang_code, const TranslateFn &translate = {});
// The subject on one line: trimmed, line breaks with the blanks around them made one blank.
QString one_line_subject(const QString &subject);

class TemplatePreviewDialog : public QDialog {
    Q_OBJECT
public:
    // `variants` in display order; `context` fills every language alike.
    TemplatePreviewDialog(const QString &set_name, std::vector<MailTemplate> variants, const MailTemplate &default_variant,
                          Json context, const MailTemplateService &renderer, QWidget *parent);

    void show_language(const QString &lang_code);

    QLabel *subject_label = nullptr;
    QComboBox *language_combo = nullptr;
    QTabWidget *tabs = nullptr;
    QTextBrowser *html_view = nullptr;
    QPlainTextEdit *text_view = nullptr;

private:
    QString td(const QString &key, const QString &fallback) const;

    std::vector<MailTemplate> _variants;
    MailTemplate _default_variant;
    Json _context;
    const MailTemplateService &_renderer;
};

}  // namespace envelorix
