#pragma once

// CSV files of address books and sender variables: comma-separated, double-quote quoting,
// records ended by CR LF, UTF-8 without a byte-order mark on writing (one is accepted on
// reading), a field quoted only when it holds a comma, a quote or a line break.
//
// Reading follows the common rules that spreadsheet programs write: a quote opens quoting
// only at the start of a field; elsewhere it is a plain character. A quoted field still open
// at the end of the file is an error, never a record that swallows the rest.

#include "envelorix/core/address_book_table.h"
#include "envelorix/core/work_progress.h"
#include "envelorix/lang/translation.h"

#include <QFile>
#include <QString>
#include <QStringList>
#include <map>
#include <vector>

namespace envelorix {

// The widest header a CSV file may have; a wider one is refused before any row is read.
inline constexpr int MAX_CSV_COLUMNS = 1000;

struct CsvTable {
    QStringList headers;                         // trimmed
    std::vector<std::map<QString, QString>> rows;  // header name -> field text, unchanged
};

// The records of a CSV file one at a time, read in chunks so a large file is never held
// whole. An empty line gives no record.
class CsvReader {
public:
    // Throws AppError (Io) when the file cannot be opened. With `progress`, every chunk read
    // counts its bytes and hears a cancel, whatever the shape of the lines.
    explicit CsvReader(const QString &path, FormatTranslationFn format_translation = english_format_translation(),
                       WorkProgress *progress = nullptr);
    // False at the end of the file. Throws AppError (Io) when the file cannot be read, is not
    // UTF-8, or ends inside a quoted field (the message names the line the field opened on).
    bool next(QStringList &record);
    // Fields beyond this many are counted but not kept.
    void set_field_limit(qsizetype limit) { _field_limit = limit; }
    // The number of fields of the record last given, kept or not.
    qsizetype field_count() const { return _field_count; }
    // The line (counted from 1) on which the record last given started.
    qint64 record_line() const { return _record_line; }
    qint64 bytes_read() const { return _bytes_read; }
    qint64 size() const { return _size; }

private:
    bool _fill();
    QString _path;
    FormatTranslationFn _format_translation;
    WorkProgress *_progress = nullptr;
    qsizetype _field_limit = -1;
    qsizetype _field_count = 0;
    QFile _file;
    QByteArray _pending;  // bytes of a character split by the chunk boundary
    QString _text;
    qsizetype _pos = 0;
    bool _eof = false;
    qint64 _line = 1;
    qint64 _record_line = 0;
    qint64 _bytes_read = 0;
    qint64 _size = 0;
};

QByteArray format_csv_records(const std::vector<QStringList> &records);

// The first record is the header (an empty first line gives none); a short record gets
// empty texts, fields beyond the header are dropped. Throws AppError (Io) when the file
// cannot be read, is not UTF-8 or ends inside a quoted field.
CsvTable read_csv_rows(const QString &path, const FormatTranslationFn &format_translation = english_format_translation());
// Written atomically; throws AppError (Io) when the file cannot be written.
void write_csv_file(const QString &path, const std::vector<QStringList> &records);

// The trimmed names of the first record, none when the first line is empty. Throws AppError
// (Check) when the header has more than MAX_CSV_COLUMNS names; afterwards the reader keeps
// no field beyond the header.
QStringList read_csv_header(CsvReader &reader, const FormatTranslationFn &format_translation);

// No header, blank names, names repeated without regard to case, then required names
// missing without regard to case; throws AppError (Check) with the first failure.
void validate_csv_headers(const QStringList &headers, const QStringList &required,
                          const FormatTranslationFn &format_translation, const TranslateFn &translate);

// An address book's columns and rows read from a CSV file, held compactly. The header is
// checked first (as validate_csv_headers, nothing required); `progress` counts bytes and may
// cancel.
struct CsvAddressBook {
    QStringList headers;
    AddressBookTable rows;
};
CsvAddressBook read_csv_address_book(const QString &path, const FormatTranslationFn &format_translation,
                                     const TranslateFn &translate, WorkProgress *progress = nullptr);

}  // namespace envelorix
