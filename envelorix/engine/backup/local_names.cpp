#include "envelorix/engine/backup/local_names.h"

#include "envelorix/mail/mailbox_names.h"

#include <QTextBoundaryFinder>
#include <set>
#include <map>

namespace envelorix {

namespace {

const QChar kReplacement = QLatin1Char('_');

int utf8_size(QStringView text) { return int(text.toUtf8().size()); }

// How a file system that ignores letter case and Unicode normalisation sees a name: "Sent",
// "SENT" and "sent" are one folder there, and so are "é" written as one character or as "e"
// and an accent.
QString file_system_key(const QString &name) {
    return name.normalized(QString::NormalizationForm_D).toCaseFolded().normalized(QString::NormalizationForm_D);
}

}  // namespace

QString cut_to_utf8_bytes(const QString &text, int max_bytes) {
    if (utf8_size(text) <= max_bytes) return text;
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    qsizetype kept = 0;
    int bytes = 0;
    for (qsizetype next = boundaries.toNextBoundary(); next > 0; next = boundaries.toNextBoundary()) {
        bytes += utf8_size(QStringView(text).mid(kept, next - kept));
        if (bytes > max_bytes) break;
        kept = next;
    }
    return text.left(kept);
}

QString backup_folder_name(const QString &server_folder) {
    const QString name = decode_modified_utf7(imap_mailbox_name(server_folder)).value_or(server_folder);
    QString local;
    local.reserve(name.size());
    bool leading = true;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            local += c;
            local += name.at(++i);
            leading = false;
            continue;
        }
        // A name starting with a dot is hidden, and "." or ".." is no new folder at all.
        const bool hidden_start = leading && c == QLatin1Char('.');
        const bool unsafe = c == QLatin1Char('/') || c.category() == QChar::Other_Control || c.isSurrogate();
        local += hidden_start || unsafe ? kReplacement : c;
        leading = leading && hidden_start;
    }
    if (local.isEmpty()) local = kReplacement;
    return cut_to_utf8_bytes(local, MAX_LOCAL_NAME_BYTES);
}

std::vector<QString> backup_folder_names(const QStringList &server_folders) {
    std::vector<QString> names;
    names.reserve(size_t(server_folders.size()));
    std::map<QString, QString> given;  // server folder -> its local folder
    std::set<QString> taken;           // file-system keys of the names given
    for (const QString &folder : server_folders) {
        const QString server_key = mailbox_key(folder);
        if (const auto it = given.find(server_key); it != given.end()) {
            names.push_back(it->second);
            continue;
        }
        // The first folder in the configured order keeps the plain name; the next one that
        // would land in the same local folder takes the first free numbered name.
        const QString base = backup_folder_name(folder);
        QString name = base;
        for (int number = 2; taken.count(file_system_key(name)); ++number) {
            const QString suffix = QStringLiteral(" (%1)").arg(number);
            name = cut_to_utf8_bytes(base, MAX_LOCAL_NAME_BYTES - utf8_size(suffix)) + suffix;
        }
        taken.insert(file_system_key(name));
        given.emplace(server_key, name);
        names.push_back(name);
    }
    return names;
}

QString backup_name_part(const QString &text, const QString &fallback) {
    QString part;
    bool replacing = false;
    for (const char32_t c : text.trimmed().toUcs4()) {
        if (QChar::isLetterOrNumber(c) || QChar::isMark(c) || c == U'.' || c == U'_' || c == U'-') {
            part += QString::fromUcs4(&c, 1);
            replacing = false;
        } else if (!replacing) {
            part += kReplacement;
            replacing = true;
        }
    }
    const auto strippable = [](QChar c) { return c == QLatin1Char('.') || c == kReplacement; };
    qsizetype start = 0, end = part.size();
    while (start < end && strippable(part.at(start))) ++start;
    while (end > start && strippable(part.at(end - 1))) --end;
    part = part.mid(start, end - start);
    return part.isEmpty() ? fallback : part;
}

QString backup_run_name(const QString &rendered_template) {
    // "_HHMMSS" for a second run of the day, " (N)" for one more within the second, and
    // ".zip.partial.XXXXXX" while a ZIP is written.
    constexpr int kSuffixBytes = 7 + 8 + 19;
    return cut_to_utf8_bytes(backup_name_part(rendered_template, QStringLiteral("item")),
                             MAX_LOCAL_NAME_BYTES - kSuffixBytes);
}

QString backup_output_name(const QString &run_name, const QString &time, int attempt) {
    if (attempt <= 0) return run_name;
    const QString stamped = run_name + QLatin1Char('_') + time;
    return attempt == 1 ? stamped : stamped + QStringLiteral(" (%1)").arg(attempt);
}

QString backup_message_base_name(const QStringList &parts, int max_characters) {
    // "_" and a counter of up to ten digits, then ".eml".
    constexpr int kSuffixBytes = 11 + 4;
    QString base = parts.join(QLatin1Char('_'));
    if (base.size() > max_characters) {
        base.truncate(max_characters);
        if (base.back().isHighSurrogate()) base.chop(1);  // never half a character
    }
    return cut_to_utf8_bytes(base, MAX_LOCAL_NAME_BYTES - kSuffixBytes);
}

}  // namespace envelorix
