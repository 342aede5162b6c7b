// The panel's text rules: cleaning the toolkit's HTML export, the design-view wrapper,
// the link URL rules, template image copies and the list of local images.

#include "envelorix/editors/rich_text/rich_editor_html.h"
#include "envelorix/editors/rich_text/rich_editor_panel.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/json.h"
#include "envelorix/core/utils.h"
#include "envelorix/services/mail_template_service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

namespace envelorix {

namespace {

constexpr auto kCi = QRegularExpression::CaseInsensitiveOption;
constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kDotAll = QRegularExpression::DotMatchesEverythingOption;

// What an element counts as empty with: white space, line breaks and non-breaking spaces.
#define EMPTY_CONTENT R"((?:\s|<br\s*/?>|&nbsp;|&#160;)*)"

const QRegularExpression &doctype_rx() {
    static const QRegularExpression rx(QStringLiteral("<!DOCTYPE[^>]*>"), kCi);
    return rx;
}
// Only the opening tag; the closing </body> is searched for separately.
const QRegularExpression &body_start_rx() {
    static const QRegularExpression rx(QStringLiteral("<body\\b[^>]*>"), kCi);
    return rx;
}
const QRegularExpression &meta_rx() {
    static const QRegularExpression rx(QStringLiteral("<meta\\b[^>]*>"), kCi);
    return rx;
}
// The style block the toolkit writes into every export.
const QRegularExpression &default_style_rx() {
    // Matches only that exact run of rules (p/li, hr, then the two list markers). A style block
    // with any other rule stays.
    static const QRegularExpression rx(
        QStringLiteral("<style\\b[^>]*>\\s*p\\s*,\\s*li\\s*\\{[^}]*\\}\\s*hr\\s*\\{[^}]*\\}\\s*"
                       "li\\.unchecked::marker\\s*\\{[^}]*\\}\\s*li\\.checked::marker\\s*\\{[^}]*\\}\\s*</style>"),
        kCi | kUnicode | kDotAll);
    return rx;
}
const QRegularExpression &white_background_rx() {
    // Only white written as #ffffff is dropped; other colours, and other spellings of white, stay.
    static const QRegularExpression rx(QStringLiteral("background-color:\\s*#ffffff\\s*;?"), kCi | kUnicode);
    return rx;
}
// An empty paragraph tagged "-qt-paragraph-type: empty" whose content is EMPTY_CONTENT alone.
#define QT_EMPTY_PARAGRAPH "<p\\b[^>]*-qt-paragraph-type:\\s*empty;[^>]*>" EMPTY_CONTENT "</p>"
const QRegularExpression &qt_empty_paragraph_rx() {
    static const QRegularExpression rx(QStringLiteral(QT_EMPTY_PARAGRAPH), kCi | kUnicode);
    return rx;
}
const QRegularExpression &outer_qt_empty_paragraphs_rx() {
    static const QRegularExpression rx(
        QStringLiteral("^(?:\\s*" QT_EMPTY_PARAGRAPH ")+|(?:" QT_EMPTY_PARAGRAPH "\\s*)+$"), kCi | kUnicode);
    return rx;
}
const QRegularExpression &empty_element_rx() {
    // The backreference needs a closing tag of the same name. Because the content must be empty,
    // an element holding another element never matches.
    static const QRegularExpression rx(QStringLiteral("<(p|div|span)\\b[^>]*>" EMPTY_CONTENT "</\\1>"),
                                       kCi | kUnicode);
    return rx;
}
const QRegularExpression &white_space_rx() {
    static const QRegularExpression rx(QStringLiteral("\\s"), kUnicode);
    return rx;
}
const QRegularExpression &address_rx() {
    static const QRegularExpression rx(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"), kUnicode);
    return rx;
}
const QRegularExpression &img_tag_rx() {
    static const QRegularExpression rx(QStringLiteral("<img\\b[^>]*>"), kCi);
    return rx;
}
const QRegularExpression &src_attribute_rx() {
    // Only double-quoted src values are seen.
    static const QRegularExpression rx(QStringLiteral("\\bsrc\\s*=\\s*\"([^\"]*)\""), kCi | kUnicode);
    return rx;
}

bool is_address(const QString &text) { return address_rx().match(text).hasMatch(); }

// Python's pathlib split of a file name into stem and suffix.
std::pair<QString, QString> stem_and_suffix(const QString &file_name) {
    // A dot at index 0 keeps the whole name as stem, and a final dot means no suffix. "photo.JPG"
    // gives ("photo", ".JPG"), ".png" gives (".png", "") and "archive." gives ("archive.", "").
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && dot < file_name.size() - 1) return {file_name.left(dot), file_name.mid(dot)};
    return {file_name, QString()};
}

}  // namespace

QString first_attribute_value(const QString &html, const QString &attribute) {
    // Built on each call because the attribute varies; escape() makes its name literal. The first
    // match in the text wins, and single-quoted or unquoted values are never found.
    const QRegularExpression rx(QStringLiteral("\\b") + QRegularExpression::escape(attribute) +
                                    QStringLiteral("\\s*=\\s*\"([^\"]*)\""),
                                kCi);
    const QRegularExpressionMatch match = rx.match(html);
    return match.hasMatch() ? decode_html_references(match.captured(1)) : QString();
}

bool html_has_img_tag(const QString &html) { return img_tag_rx().match(html).hasMatch(); }

double exported_image_width(const QString &html) {
    static const QRegularExpression css(QStringLiteral("width:\\s*([0-9]+(?:\\.[0-9]+)?)px"), kCi);
    static const QRegularExpression attribute(QStringLiteral("\\bwidth\\s*=\\s*\"([0-9]+(?:\\.[0-9]+)?)\""), kCi);
    // A CSS px width anywhere in the HTML beats a width attribute, even one that comes earlier.
    QRegularExpressionMatch match = css.match(html);
    if (!match.hasMatch()) match = attribute.match(html);
    return match.hasMatch() ? match.captured(1).toDouble() : 0;
}

QString local_image_source(const QString &value) {
    if (value.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)) {
        const QUrl url(value);
        if (url.isValid() && url.isLocalFile()) return url.toLocalFile();
    }
    return value;
}

QString _clean_editor_html(const QString &html) {
    QString text = html.trimmed();
    if (text.isEmpty()) return text;
    text.remove(doctype_rx());
    text = text.trimmed();
    const QRegularExpressionMatch body = body_start_rx().match(text);
    if (body.hasMatch()) {
        const qsizetype end = text.lastIndexOf(QStringLiteral("</body>"), -1, Qt::CaseInsensitive);
        // Keeps only the body's inner text, up to the last </body> after the opening tag. Without
        // a closing tag the text is left whole.
        if (end >= body.capturedEnd()) text = text.mid(body.capturedEnd(), end - body.capturedEnd()).trimmed();
    }
    text.remove(meta_rx());
    text.remove(default_style_rx());
    text.remove(white_background_rx());
    // A blank line the user typed between paragraphs (the toolkit's empty paragraph) stays:
    // the toolkit's paragraphs have no margins, so it is the only gap between them. Those
    // before the first and after the last text go; the rest sit out the next step.
    text.remove(outer_qt_empty_paragraphs_rx());
    QStringList blank_lines;
    QString kept;
    qsizetype last = 0;
    // Each remaining empty paragraph is swapped for a numbered marker wrapped in two private-use
    // characters, so empty_element_rx cannot remove it. The second one becomes U+E000, "1",
    // U+E001.
    for (auto it = qt_empty_paragraph_rx().globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        kept += QStringView(text).mid(last, match.capturedStart(0) - last);
        kept += QChar(0xE000) + QString::number(blank_lines.size()) + QChar(0xE001);
        blank_lines << match.captured(0);
        last = match.capturedEnd(0);
    }
    kept += QStringView(text).mid(last);
    // One pass only: an element that becomes empty once its inner empty element is gone stays.
    kept.remove(empty_element_rx());
    for (qsizetype index = 0; index < blank_lines.size(); ++index)
        kept.replace(QChar(0xE000) + QString::number(index) + QChar(0xE001), blank_lines.at(index));
    return kept.trimmed();
}

QString _prepare_editor_html(const QString &html) {
    const QString cleaned = _clean_editor_html(html);
    // An empty section stays empty instead of getting a bare wrapper.
    if (cleaned.isEmpty()) return QString();
    // The cleaned HTML goes in by the last arg() call, so any "%" in it is never taken for a
    // placeholder.
    return QStringLiteral("<div style=\"font-family:'%1'; font-size:%2pt;\">%3</div>")
        .arg(RichEditorPanel::DEFAULT_EMAIL_FONT)
        .arg(RichEditorPanel::DEFAULT_EMAIL_FONT_SIZE)
        .arg(cleaned);
}

QUrl _template_images_base_url() {
    QString root = executable_root_dir();
    // With the trailing slash, relative image sources resolve inside the folder instead of against
    // its parent.
    if (!root.endsWith(QLatin1Char('/'))) root += QLatin1Char('/');
    return QUrl::fromLocalFile(root);
}

RichEditorPanel::LinkUrlResult RichEditorPanel::_normalize_link_url(const QString &entered) const {
    const QString valid_link = td(QStringLiteral("mail_template.valid_link_required"),
                                  QStringLiteral("Enter a valid link like https://www.example.com."));
    const QString valid_mailto = td(QStringLiteral("mail_template.valid_mailto_required"),
                                    QStringLiteral("Enter a valid mailto link like mailto:name@example.com."));
    const QString text = entered.trimmed();
    // Empty input returns an empty URL and no message; _insert_link handles blank input before it
    // gets here.
    if (text.isEmpty()) return {};
    // Checked after trimming, so only spaces inside the link are refused.
    if (white_space_rx().match(text).hasMatch())
        return {QString(), td(QStringLiteral("mail_template.link_no_spaces"), QStringLiteral("Links cannot contain spaces."))};
    const QString mailto = QStringLiteral("mailto:");
    // An explicit mailto: prefix in any case is kept exactly as typed when the address is valid.
    if (text.startsWith(mailto, Qt::CaseInsensitive)) {
        if (is_address(text.mid(mailto.size()).trimmed())) return {text, QString()};
        return {QString(), valid_mailto};
    }
    QString candidate = text;
    if (!text.contains(QStringLiteral("://"))) {
        if (is_address(text)) return {mailto + text, QString()};
        candidate = QStringLiteral("https://") + text;
    }
    const QUrl url(candidate, QUrl::TolerantMode);
    if (!url.isValid()) return {QString(), valid_link};
    static const QStringList supported = {QStringLiteral("ftp"), QStringLiteral("http"), QStringLiteral("https"),
                                          QStringLiteral("mailto")};
    if (!supported.contains(url.scheme().toLower()))
        return {QString(), td(QStringLiteral("mail_template.supported_link_types"),
                              QStringLiteral("Supported link types are http, https, ftp, and mailto."))};
    if (url.scheme().toLower() == mailto.chopped(1)) {
        if (is_address(url.path().trimmed())) return {candidate, QString()};
        return {QString(), valid_mailto};
    }
    const QString host = url.host().toLower().trimmed();
    if (host.isEmpty()) return {QString(), valid_link};
    if (!host.contains(QLatin1Char('.')) && host != QStringLiteral("localhost"))
        return {QString(), td(QStringLiteral("mail_template.full_domain_required"),
                              QStringLiteral("Enter a full domain like https://www.example.com, localhost, or an IP address."))};
    return {candidate, QString()};
}

QString _stored_template_image_src(const QString &absolute_path) {
    const QDir folder(template_images_dir());
    QFile in(absolute_path);
    // The system's error text is what reaches the user's warning in _insert_image.
    if (!in.open(QIODevice::ReadOnly)) throw io_error(in.errorString());
    const QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError) throw io_error(in.errorString());
    in.close();

    const QFileInfo info(absolute_path);
    const auto [stem, suffix] = stem_and_suffix(info.fileName());
    // The first 12 hex characters of the content's SHA-1. Identical bytes always map to the same
    // name, so inserting the same image twice reuses one file.
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(12));
    const QString name = slugify_filename(stem) + QLatin1Char('-') + digest +
                         (suffix.isEmpty() ? QStringLiteral(".png") : suffix.toLower());
    const QString target = folder.filePath(name);
    // An existing file with that name already holds these bytes, so it is not rewritten.
    if (!QFileInfo::exists(target)) {
        // Written under a temporary name and renamed, so the folder never holds half an image
        // under the final name (a later insert would take it as already copied).
        QTemporaryFile temp(folder.filePath(QStringLiteral(".") + name + QStringLiteral(".XXXXXX")));
        if (!temp.open() || temp.write(bytes) != bytes.size() || !temp.flush()) throw io_error(temp.errorString());
        // The copy takes the source's permissions and access and modification times.
        temp.setPermissions(in.permissions());
        temp.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
        temp.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
        if (!temp.rename(target)) {
            // A failed rename is tolerated only when the target has appeared meanwhile. The
            // temporary file is then removed as usual.
            if (!QFileInfo::exists(target)) throw io_error(temp.errorString());
        } else {
            // After a successful rename, auto-removal is turned off so the destructor cannot
            // delete the new file.
            temp.setAutoRemove(false);
        }
    }
    return template_image_relative_path(name);
}

QString _collect_template_image_paths(const QStringList &html_texts) {
    Json list = Json::array();
    QStringList listed;
    for (const QString &html : html_texts) {
        QRegularExpressionMatchIterator tags = img_tag_rx().globalMatch(html);
        while (tags.hasNext()) {
            const QRegularExpressionMatch src = src_attribute_rx().match(tags.next().captured(0));
            if (!src.hasMatch()) continue;
            const QString value = decode_html_references(src.captured(1)).trimmed();
            // Skips empty values, anything with a scheme, inline data and cid references, and any
            // source already listed from an earlier tag or text.
            if (value.isEmpty() || value.contains(QStringLiteral("://")) || value.startsWith(QStringLiteral("data:")) ||
                value.startsWith(QStringLiteral("cid:")) || listed.contains(value))
                continue;
            // Only what the sending side will attach: an image outside the template images
            // (or the bundled ones) is never listed, so it never goes out with a mail.
            if (!confined_template_image(resolve_template_image_path(value))) continue;
            listed.append(value);
            list.push_back(value.toStdString());
        }
    }
    // The sources come out in first-seen order.
    return to_compact_json(list);
}

}  // namespace envelorix
