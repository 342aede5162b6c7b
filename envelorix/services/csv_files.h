#pragma once

// CSV files of address books and sender variables: comma-separated, double-quote quoting,
// records ended by CR LF, UTF-8 without a byte-order mark on writing (one is accepted on
// reading), a field quoted only when it holds a comma, a quote or a line break.

#include "envelorix/lang/translation.h"

#include <QString>
#include <QStringList>
#include <map>
#include <vector>

namespace envelorix {

struct CsvTable {
    QStringList headers;                         // trimmed
    std::vector<std::map<QString, QString>> rows;  // header name -> field text, unchanged
};

// Every record of the text; an empty line gives no record. `text` is the whole file.
std::vector<QStringList> parse_csv_records(const QString &text);
QByteArray format_csv_records(const std::vector<QStringList> &records);

// The first record is the header (an empty first line gives none); a short record gets
// empty texts, fields beyond the header are dropped. Throws AppError (Io) when the file
// cannot be read or is not UTF-8.
CsvTable read_csv_rows(const QString &path);
// Written atomically; throws AppError (Io) when the file cannot be written.
void write_csv_file(const QString &path, const std::vector<QStringList> &records);

// No header, blank names, names repeated without regard to case, then required names
// missing without regard to case; throws AppError (Check) with the first failure.
void validate_csv_headers(const QStringList &headers, const QStringList &required,
                          const FormatTranslationFn &format_translation, const TranslateFn &translate);

}  // namespace envelorix
