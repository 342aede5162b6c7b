#pragma once

// Fills a template variant's placeholders from a context and wraps its HTML sections in
// the one fixed e-mail layout.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"

#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace envelorix {

// The three texts of a rendered mail.
struct RenderedBundle {
    QString subject;
    QString html;
    QString text;
};

// Text keys to text values in the order keys first entered; writing a key again keeps
// its place. Lookups depend on that order.
class FlatContext {
public:
    void set(const QString &key, const QString &value);
    void set_if_absent(const QString &key, const QString &value);
    bool contains(const QString &key) const { return _index.contains(key); }
    const QString *find(const QString &key) const;
    const std::vector<std::pair<QString, QString>> &entries() const { return _entries; }
    void merge(const FlatContext &other);

private:
    std::vector<std::pair<QString, QString>> _entries;
    QHash<QString, qsizetype> _index;
};

class MailTemplateService {
public:
    inline static const QString DEFAULT_EMAIL_FONT_STACK =
        QStringLiteral("Arial, Helvetica, Verdana, Tahoma, sans-serif");
    inline static const QString DEFAULT_EMAIL_FONT_SIZE = QStringLiteral("12pt");

    MailTemplateService();

    // Replaces every placeholder {key} or {key|fallback}; with html_escape the inserted
    // values (never the template's own text) are HTML-escaped. Never throws.
    QString render(const QString &template_text, const Json &context, bool html_escape = false) const;
    RenderedBundle render_bundle(const std::optional<MailTemplate> &template_model,
                                 const Json &context) const;
    // The same over the context with the members of `overrides` set over its own, without a
    // copy of the context (which may hold a message's body).
    RenderedBundle render_bundle(const std::optional<MailTemplate> &template_model, const Json &context,
                                 const Json &overrides) const;
    // Existing image files of the variant. Only files inside the data folder's template
    // images, or the bundled template images, are given: an imported template must not
    // be able to attach arbitrary local files to outgoing mail.
    QStringList template_image_paths(const std::optional<MailTemplate> &template_model) const;
    // The images a mail of the variant carries inline: those its list names and those its
    // HTML shows from the template image folder. `missing` gets each such image that is not
    // there (as the template names it), so the caller can refuse to send a mail whose
    // recipient would see a broken image.
    struct MailImages {
        QStringList paths;
        QStringList missing;
    };
    MailImages template_images_for_mail(const std::optional<MailTemplate> &template_model, const QString &html) const;

    static FlatContext _flatten_context(const Json &context, const QString &prefix = QString());
    RenderedBundle _render_bundle(const MailTemplate &template_model, const FlatContext &flat) const;
    static std::optional<QString> _lookup_value(const FlatContext &flattened, const QString &key);
    static QString _wrap_html_sections(const QStringList &sections);
    // The keys of the placeholders without a fallback in the variant's subject, sections and
    // plain text, trimmed, each once, in order of first appearance.
    QStringList placeholders_without_fallback(const MailTemplate &template_model) const;

private:
    QString _render_flat(const QString &template_text, const FlatContext &flattened,
                         bool html_escape) const;

    QRegularExpression _placeholder;
};

// Escapes & < > " and ' as HTML text and attribute values need it.
QString html_escape_text(const QString &value);
// The same, appended to `out`: for a large text, without a copy of its own.
void append_html_escaped(QString &out, QStringView value);

// The text that HTML source stands for: the character references an HTML editor writes
// (&amp; &lt; &gt; &quot; &apos; &nbsp; and numeric ones) decoded; others left as written.
QString decode_html_references(const QString &html);

// The link-free path of an existing template image that may go out with a mail: a file
// inside the data folder's template images or among the bundled template images.
// Nothing for any other path.
std::optional<QString> confined_template_image(const QString &resolved);

}  // namespace envelorix
