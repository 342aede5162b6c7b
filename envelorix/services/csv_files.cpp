#include "envelorix/services/csv_files.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/json.h"
#include "envelorix/core/utils.h"

#include <QFile>
#include <set>

namespace envelorix {

std::vector<QStringList> parse_csv_records(const QString &text) {
    std::vector<QStringList> records;
    QStringList record;
    QString field;
    bool in_quotes = false;
    bool field_started = false;  // the line has content, so it is a record even when empty
    const auto end_record = [&] {
        if (field_started || !record.isEmpty()) {
            record << field;
            records.push_back(record);
        }
        record.clear();
        field.clear();
        field_started = false;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (in_quotes) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                    field += c;
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == QLatin1Char('"')) {
            in_quotes = true;
            field_started = true;
        } else if (c == QLatin1Char(',')) {
            record << field;
            field.clear();
            field_started = true;
        } else if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) ++i;
            end_record();
        } else {
            field += c;
            field_started = true;
        }
    }
    end_record();
    return records;
}

namespace {

QString csv_field(const QString &value) {
    static const QString special = QStringLiteral(",\"\r\n");
    bool needs_quotes = false;
    for (const QChar c : value) needs_quotes = needs_quotes || special.contains(c);
    if (!needs_quotes) return value;
    QString quoted = value;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

QByteArray format_csv_records(const std::vector<QStringList> &records) {
    QString out;
    for (const QStringList &record : records) {
        // A lone empty field is quoted, or the record would read back as an empty line.
        if (record.size() == 1 && record.first().isEmpty()) {
            out += QStringLiteral("\"\"\r\n");
            continue;
        }
        QStringList fields;
        for (const QString &value : record) fields << csv_field(value);
        out += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return out.toUtf8();
}

CsvTable read_csv_rows(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw io_error(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw io_error(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    // Spreadsheet programs often save UTF-8 with a byte-order mark; it is not part of a name.
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    const std::optional<QString> text = decode_utf8_strict(bytes);
    if (!text) throw io_error(QStringLiteral("The file %1 is not valid UTF-8 text.").arg(path));

    CsvTable table;
    if (text->isEmpty() || text->startsWith(QLatin1Char('\n')) || text->startsWith(QLatin1Char('\r'))) {
        // An empty first line is a missing header, not a skipped line.
        return table;
    }
    std::vector<QStringList> records = parse_csv_records(*text);
    if (records.empty()) return table;
    for (const QString &name : records.front()) table.headers << name.trimmed();
    for (size_t index = 1; index < records.size(); ++index) {
        const QStringList &record = records[index];
        std::map<QString, QString> row;
        for (qsizetype column = 0; column < table.headers.size(); ++column)
            row[table.headers[column]] = column < record.size() ? record[column] : QString();
        table.rows.push_back(std::move(row));
    }
    return table;
}

void write_csv_file(const QString &path, const std::vector<QStringList> &records) {
    save_file_atomically(path, format_csv_records(records));
}

void validate_csv_headers(const QStringList &headers, const QStringList &required,
                          const FormatTranslationFn &format_translation, const TranslateFn &translate) {
    const auto fail = [](const QString &message) { throw AppError(message, ErrorKind::Check); };
    if (headers.isEmpty())
        fail(translate(QStringLiteral("error.csv_header_required"), QStringLiteral("The CSV file needs a header row.")));
    QStringList blank_positions;
    for (qsizetype i = 0; i < headers.size(); ++i)
        if (headers[i].isEmpty()) blank_positions << QString::number(i + 1);
    if (!blank_positions.isEmpty())
        fail(format_translation(QStringLiteral("error.csv_blank_header_positions"),
                                QStringLiteral("CSV header contains blank column names at positions: {positions}."),
                                {{QStringLiteral("positions"), blank_positions.join(QStringLiteral(", "))}}));
    std::set<QString> seen;
    QStringList duplicates;
    std::set<QString> reported;
    for (const QString &name : headers) {
        const QString key = unicode_lower(name);
        if (!seen.insert(key).second && reported.insert(key).second) duplicates << name;
    }
    if (!duplicates.isEmpty())
        fail(format_translation(QStringLiteral("error.csv_duplicate_headers"),
                                QStringLiteral("CSV header contains duplicate column names: {headers}."),
                                {{QStringLiteral("headers"), duplicates.join(QStringLiteral(", "))}}));
    QStringList missing;
    for (const QString &name : required)
        if (!seen.count(unicode_lower(name))) missing << name;
    if (!missing.isEmpty())
        fail(format_translation(QStringLiteral("error.csv_missing_required_headers"),
                                QStringLiteral("CSV header is missing required columns: {headers}."),
                                {{QStringLiteral("headers"), missing.join(QStringLiteral(", "))}}));
}

}  // namespace envelorix
