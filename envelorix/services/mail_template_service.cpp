/*
 * Renders mail templates by replacing `{key}` and `{key|fallback}` placeholders with values from a
 * JSON context. The context is first flattened into a FlatContext of dotted keys plus aliases.
 * _render_flat then replaces each placeholder through _lookup_value, which tries an exact match,
 * then a case-insensitive match, then a normalized one. Subject and plain text are left unescaped.
 * HTML sections are escaped, trimmed and wrapped in a fixed table layout. The image helpers accept
 * only files inside the template image folder, either as a Qt resource or next to the executable,
 * and report listed or referenced names whose files are absent.
 */
#include "envelorix/services/mail_template_service.h"

#include "envelorix/core/utils.h"

#include <QDir>
#include <QFileInfo>

namespace envelorix {

namespace {

// A null leaf yields an empty string, which _render_flat treats like a missing key, so the
// placeholder's fallback is used.
QString leaf_text(const Json &value) {
    if (value.is_null()) return QString();
    return py_str(value);
}

// Spaces and hyphens to underscores; runs of underscores stay as they are.
QString underscore_form(const QString &key) {
    QString out = key;
    out.replace(QLatin1Char(' '), QLatin1Char('_'));
    out.replace(QLatin1Char('-'), QLatin1Char('_'));
    return out;
}

// This is the last lookup tier: "First-Name" and "first name" both become "first_name".
QString normalized_key(const QString &key) { return unicode_lower(underscore_form(key)); }

// The prefix test adds a trailing slash, so "/x/images" does not contain "/x/images2/a.png". An
// empty folder, such as an unresolvable canonical path, contains nothing.
bool is_inside(const QString &path, const QString &folder) {
    if (folder.isEmpty()) return false;
    return path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

}  // namespace

// Resource paths (":/...") have no canonical form, so they are only cleaned lexically. Disk paths
// are canonicalized, which resolves ".." and symlinks, and compared with the canonical image
// folder. The result is the confined path, or nullopt when the path is outside the folder or is
// not a regular file.
std::optional<QString> confined_template_image(const QString &resolved) {
    if (resolved.startsWith(QStringLiteral(":/"))) {
        const QString clean = QDir::cleanPath(resolved);
        const QFileInfo info(clean);
        if (is_inside(clean, resource_root() + QStringLiteral("assets/template-images")) && info.isFile())
            return clean;
        return std::nullopt;
    }
    const QFileInfo info(resolved);
    if (!info.isFile()) return std::nullopt;
    const QString canonical = info.canonicalFilePath();
    // If the folder does not exist, its canonical path is empty, and is_inside then rejects every
    // file.
    const QString images_dir =
        QFileInfo(QDir(executable_root_dir()).filePath(QStringLiteral("resources/template-images")))
            .canonicalFilePath();
    if (canonical.isEmpty() || !is_inside(canonical, images_dir)) return std::nullopt;
    return canonical;
}

QString html_escape_text(const QString &value) {
    QString out;
    out.reserve(value.size());
    append_html_escaped(out, value);
    return out;
}

// Escapes the five characters that are special in HTML text and quoted attributes, so `a<b & "c"`
// becomes `a&lt;b &amp; &quot;c&quot;`. The loop works on UTF-16 units, and surrogate pairs pass
// through unchanged.
void append_html_escaped(QString &out, QStringView value) {
    for (const QChar ch : value) {
        switch (ch.unicode()) {
        case '&': out += QStringLiteral("&amp;"); break;
        case '<': out += QStringLiteral("&lt;"); break;
        case '>': out += QStringLiteral("&gt;"); break;
        case '"': out += QStringLiteral("&quot;"); break;
        case '\'': out += QStringLiteral("&#x27;"); break;
        default: out += ch;
        }
    }
}

// _index maps each key to its position in _entries. Overwriting a key keeps its first position, so
// entries() stays in first-insertion order, and the fallback scans in _lookup_value rely on that
// order to pick the winning entry.
void FlatContext::set(const QString &key, const QString &value) {
    auto it = _index.constFind(key);
    if (it != _index.constEnd()) {
        _entries[size_t(*it)].second = value;
        return;
    }
    _index.insert(key, qsizetype(_entries.size()));
    _entries.emplace_back(key, value);
}

// Aliases go through this method, so a real key set earlier is never replaced by a derived alias.
void FlatContext::set_if_absent(const QString &key, const QString &value) {
    if (!contains(key)) set(key, value);
}

const QString *FlatContext::find(const QString &key) const {
    auto it = _index.constFind(key);
    return it == _index.constEnd() ? nullptr : &_entries[size_t(*it)].second;
}

// For an equal key, other's value overwrites this one; new keys are appended in other's order.
void FlatContext::merge(const FlatContext &other) {
    for (const auto &[key, value] : other._entries) set(key, value);
}

// The key is one or more characters other than braces or '|', matched lazily. The optional
// fallback may be empty but contains no braces. For example, "{name|friend}" captures "name" and
// "friend", and in "{a{b}" only "{b}" matches.
MailTemplateService::MailTemplateService()
    : _placeholder(QStringLiteral("\\{([^{}|]+?)(?:\\|([^{}]*))?\\}")) {
    _placeholder.optimize();
}

// Nested objects recurse with a dotted prefix, so {"workflow":{"name":"X"}} yields "workflow.name"
// = X. Only top-level keys get underscore and lowercase aliases. A context that is not an object
// gives an empty result.
FlatContext MailTemplateService::_flatten_context(const Json &context, const QString &prefix) {
    FlatContext flat;
    if (!context.is_object()) return flat;
    const bool top = prefix.isEmpty();
    // A message's body stands in a context twice (as "body" and "original_body"): one text,
    // converted once and shared, rather than a copy of hundreds of megabytes for each name.
    const std::string *last_text = nullptr;
    QString last_value;
    for (auto it = context.begin(); it != context.end(); ++it) {
        const QString key_text = QString::fromStdString(it.key()).trimmed();
        // A key that is blank after trimming is dropped and can never be looked up.
        if (key_text.isEmpty()) continue;
        const QString full_key = top ? key_text : prefix + QLatin1Char('.') + key_text;
        if (it->is_object()) {
            flat.merge(_flatten_context(*it, full_key));
            continue;
        }
        QString value;
        // Only the previous string is remembered, so reuse happens only when equal strings are
        // consecutive in iteration order.
        if (const auto *text = it->get_ptr<const std::string *>(); text && last_text && *text == *last_text) {
            value = last_value;
        } else {
            value = leaf_text(*it);
            if (text) {
                last_text = text;
                last_value = value;
            }
        }
        flat.set(full_key, value);
        // For example, the top-level key "First Name" also adds "First_Name" and "first_name",
        // unless those keys already exist.
        if (top) {
            const QString alias = underscore_form(key_text);
            flat.set_if_absent(alias, value);
            flat.set_if_absent(unicode_lower(alias), value);
        }
    }
    // An alias is added only when the source is present and non-empty; an empty value would fall
    // back anyway.
    const auto add_name_aliases = [&flat](const QString &source, const QString &snake, const QString &camel) {
        const QString *value = flat.find(source);
        if (!value || value->isEmpty()) return;
        // The value is copied first because the set_if_absent calls below may append to the
        // storage that `value` points into.
        const QString copy = *value;
        flat.set_if_absent(snake, copy);
        flat.set_if_absent(camel, copy);
    };
    add_name_aliases(QStringLiteral("workflow.name"), QStringLiteral("workflow_name"),
                     QStringLiteral("WorkflowName"));
    add_name_aliases(QStringLiteral("file.name"), QStringLiteral("file_name"), QStringLiteral("FileName"));
    return flat;
}

// Each of the three passes returns the first hit in entries() order. For example, the key
// "First-Name" finds the entry "first_name" only on the normalized pass. A miss costs two linear
// scans.
std::optional<QString> MailTemplateService::_lookup_value(const FlatContext &flattened, const QString &key) {
    if (const QString *exact = flattened.find(key)) return *exact;
    const QString lowered = unicode_lower(key);
    for (const auto &[entry_key, value] : flattened.entries())
        if (unicode_lower(entry_key) == lowered) return value;
    const QString normalized = normalized_key(key);
    for (const auto &[entry_key, value] : flattened.entries())
        if (normalized_key(entry_key) == normalized) return value;
    return std::nullopt;
}

// Decodes decimal and hex references and six named ones. Unknown names and references without a
// semicolon stay literal. Text without '&' is returned without running the regex.
QString decode_html_references(const QString &html) {
    static const QRegularExpression reference(
        QStringLiteral("&(?:#([0-9]{1,7})|#[xX]([0-9a-fA-F]{1,6})|(amp|lt|gt|quot|apos|nbsp));"));
    if (!html.contains(QLatin1Char('&'))) return html;
    QString out;
    qsizetype last = 0;
    auto matches = reference.globalMatch(html);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        out += QStringView(html).mid(last, match.capturedStart(0) - last);
        last = match.capturedEnd(0);
        char32_t code = 0;
        if (match.capturedLength(1) > 0) code = char32_t(match.captured(1).toUInt());
        else if (match.capturedLength(2) > 0) code = char32_t(match.captured(2).toUInt(nullptr, 16));
        else {
            static const QHash<QString, char32_t> named{{QStringLiteral("amp"), U'&'},  {QStringLiteral("lt"), U'<'},
                                                        {QStringLiteral("gt"), U'>'},   {QStringLiteral("quot"), U'"'},
                                                        {QStringLiteral("apos"), U'\''}, {QStringLiteral("nbsp"), 0xA0}};
            code = named.value(match.captured(3));
        }
        // A zero code, a code above the Unicode range or a surrogate is kept as written, so
        // "&#55296;" stays literal.
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out += match.captured(0);
            continue;
        }
        out += QString::fromUcs4(&code, 1);
    }
    out += QStringView(html).mid(last);
    return out;
}

// Text between placeholders is copied verbatim. A found, non-empty value replaces its placeholder;
// otherwise the fallback is used, which is empty when there is no '|'. For example, "Hi
// {name|there}" with no name gives "Hi there", and a missing "{x}" disappears.
QString MailTemplateService::_render_flat(const QString &template_text, const FlatContext &flattened,
                                          bool html_escape) const {
    if (template_text.isEmpty()) return QString();
    QString out;
    out.reserve(template_text.size());
    qsizetype last = 0;
    auto matches = _placeholder.globalMatch(template_text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString key = match.captured(1).trimmed();
        // A blank key names nothing; the braces stay as written.
        if (key.isEmpty()) continue;
        out += QStringView(template_text).mid(last, match.capturedStart(0) - last);
        const std::optional<QString> value = _lookup_value(flattened, key);
        if (value && !value->isEmpty()) {
            out += html_escape ? html_escape_text(*value) : *value;
        } else {
            // In HTML the fallback is written as HTML source already ("Tom &amp; Jerry"):
            // decoded first, so escaping it gives the text once, not "&amp;amp;".
            const QString fallback = match.captured(2);
            out += html_escape ? html_escape_text(decode_html_references(fallback)) : fallback;
        }
        last = match.capturedEnd(0);
    }
    out += QStringView(template_text).mid(last);
    return out;
}

// Collects distinct trimmed keys in order of first appearance, with the subject first.
// capturedStart(2) is -1 only when the fallback group is absent, so "{x|}" counts as having a
// fallback.
QStringList MailTemplateService::placeholders_without_fallback(const MailTemplate &template_model) const {
    QStringList keys;
    for (const QString *text : {&template_model.subject_template, &template_model.heading_html, &template_model.body_html,
                                &template_model.signature_html, &template_model.plain_text_template}) {
        auto matches = _placeholder.globalMatch(*text);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            const QString key = match.captured(1).trimmed();
            if (key.isEmpty() || match.capturedStart(2) >= 0 || keys.contains(key)) continue;
            keys << key;
        }
    }
    return keys;
}

QString MailTemplateService::render(const QString &template_text, const Json &context, bool html_escape) const {
    if (template_text.isEmpty()) return QString();
    return _render_flat(template_text, _flatten_context(context), html_escape);
}

RenderedBundle MailTemplateService::render_bundle(const std::optional<MailTemplate> &template_model,
                                                  const Json &context) const {
    if (!template_model) return RenderedBundle();
    return _render_bundle(*template_model, _flatten_context(context));
}

RenderedBundle MailTemplateService::render_bundle(const std::optional<MailTemplate> &template_model,
                                                  const Json &context, const Json &overrides) const {
    if (!template_model) return RenderedBundle();
    FlatContext flat = _flatten_context(context);
    // Overrides are flattened the same way and merged last, so on equal keys their values and
    // their aliases replace the context's.
    flat.merge(_flatten_context(overrides));
    return _render_bundle(*template_model, flat);
}

// Each HTML section is escaped, trimmed and dropped when empty. If every section is empty, html
// stays empty instead of getting an empty wrapper.
RenderedBundle MailTemplateService::_render_bundle(const MailTemplate &template_model, const FlatContext &flat) const {
    RenderedBundle bundle;
    bundle.subject = _render_flat(template_model.subject_template, flat, false);
    QStringList sections;
    for (const QString *section : {&template_model.heading_html, &template_model.body_html, &template_model.signature_html}) {
        const QString rendered = _render_flat(*section, flat, true).trimmed();
        if (!rendered.isEmpty()) sections.append(rendered);
    }
    bundle.html = sections.isEmpty() ? QString() : _wrap_html_sections(sections);
    bundle.text = _render_flat(template_model.plain_text_template, flat, false);
    return bundle;
}

// The outer full-width table centres the content with padding. The inner table caps the width at
// 720px and sets the font, and the sections are joined by newlines.
QString MailTemplateService::_wrap_html_sections(const QStringList &sections) {
    const QString table_attributes =
        QStringLiteral("role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"");
    return QStringLiteral("<!DOCTYPE html><html><body style=\"margin:0; padding:0; background:#ffffff;\">") +
           QStringLiteral("<table ") + table_attributes +
           QStringLiteral(" style=\"border-collapse:collapse; width:100%; background:#ffffff;\">"
                          "<tr><td align=\"center\" style=\"padding:36px 28px;\">") +
           QStringLiteral("<table ") + table_attributes +
           QStringLiteral(" style=\"border-collapse:collapse; width:100%; max-width:720px; background:#ffffff;\">"
                          "<tr><td style=\"padding:0; color:#1f2937; font-family:") +
           DEFAULT_EMAIL_FONT_STACK + QStringLiteral("; font-size:") + DEFAULT_EMAIL_FONT_SIZE +
           QStringLiteral("; font-weight:400; font-style:normal;\">") + sections.join(QLatin1Char('\n')) +
           QStringLiteral("</td></tr></table></td></tr></table></body></html>");
}

// Uses an empty array as the default. Falsy elements and blank strings are skipped, and every
// other element is resolved and confined. Paths that resolve to the same file are kept once, in
// list order.
QStringList MailTemplateService::template_image_paths(const std::optional<MailTemplate> &template_model) const {
    QStringList paths;
    if (!template_model) return paths;
    const Json list = parse_json_text(template_model->image_paths_json, Json::array());
    if (!list.is_array()) return paths;
    for (const Json &element : list) {
        if (!json_truthy(element)) continue;
        const QString text = py_str(element).trimmed();
        if (text.isEmpty()) continue;
        const std::optional<QString> path = confined_template_image(resolve_template_image_path(text));
        if (path && !paths.contains(*path)) paths.append(*path);
    }
    return paths;
}

// Adds <img src> references in the rendered html that start with "resources/template-images/" to
// the listed images. missing collects names that lie inside the folder but have no file.
MailTemplateService::MailImages MailTemplateService::template_images_for_mail(
    const std::optional<MailTemplate> &template_model, const QString &html) const {
    MailImages images;
    if (!template_model) return images;
    images.paths = template_image_paths(template_model);
    // The folder path is only cleaned, not canonicalized, because a missing file has no canonical
    // path to compare with.
    const QString folder = QDir::cleanPath(QDir(executable_root_dir()).filePath(QStringLiteral("resources/template-images")));
    // Only names that stand for a file of the template image folder count: anything else
    // was never an image of this program's templates.
    const auto note_missing = [&](const QString &name) {
        const QString resolved = QDir::cleanPath(resolve_template_image_path(name));
        // Names that resolve outside the folder are ignored, existing files are not reported, and
        // duplicates are skipped.
        if (!is_inside(resolved, folder) || QFileInfo(resolved).isFile() || images.missing.contains(name)) return;
        images.missing << name;
    };
    const Json list = parse_json_text(template_model->image_paths_json, Json::array());
    // Only string elements are checked here, while template_image_paths converts any truthy
    // element.
    if (list.is_array())
        for (const Json &element : list)
            if (element.is_string() && !element.get<QString>().trimmed().isEmpty())
                note_missing(element.get<QString>().trimmed());
    // src may be double-quoted, single-quoted or unquoted. Only one group captures per match, so
    // joining the three groups yields the value.
    static const QRegularExpression image_source(
        QStringLiteral(R"re(<img\b[^>]*?\bsrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re"),
        QRegularExpression::CaseInsensitiveOption);
    auto matches = image_source.globalMatch(html);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        QString source = match.captured(1) + match.captured(2) + match.captured(3);
        // The attribute value is decoded first, so "resources/template-images/a&amp;b.png" is
        // compared as "a&b.png".
        source = decode_html_references(source).trimmed();
        if (!source.startsWith(QStringLiteral("resources/template-images/"))) continue;
        const std::optional<QString> path = confined_template_image(resolve_template_image_path(source));
        if (path && !images.paths.contains(*path)) images.paths << *path;
        // A source that fails confinement is reported as missing only if it still lies inside the
        // folder lexically.
        if (!path) note_missing(source);
    }
    return images;
}

}  // namespace envelorix
