/*
 * Reads and writes CSV text. CsvReader pulls the file in 1 MiB chunks and decodes each chunk as
 * UTF-8, holding back a character that the chunk edge cut. next() then walks the decoded text one
 * character at a time to split records, so a record may span chunks. read_csv_header takes the
 * first record and then sets the reader's field limit, so every later record is cut to the
 * header's width; read_csv_rows and read_csv_address_book both call it before looping over next().
 * Writing quotes only the fields that need it, ends each record with CR LF and saves the UTF-8
 * bytes.
 */
#include "envelorix/services/csv_files.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/json.h"
#include "envelorix/core/utils.h"

#include <QFile>
#include <QStringDecoder>
#include <set>

namespace envelorix {

namespace {

// The most bytes one _fill reads, so at most this much plus up to three held-back bytes is decoded
// at once.
constexpr qint64 CHUNK_BYTES = 1 << 20;

// The number of bytes at the end of `bytes` that start a UTF-8 sequence the chunk cut off.
qsizetype incomplete_tail(const QByteArray &bytes) {
    // Walks back over at most three bytes, because a UTF-8 sequence is at most four long and a cut
    // one leaves at most three. Example: a chunk ending E2 82 skips the continuation byte 82, then
    // finds the lead E2 of a 3-byte sequence at back 2 and returns 2. A chunk ending in an ASCII
    // byte returns 0. When all three bytes are continuation bytes, 0 is returned and the decoder
    // judges them.
    for (qsizetype back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes.at(bytes.size() - back));
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const qsizetype length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

// Opens the file at once, so a missing or unreadable file fails here, before any record is asked
// for. The progress total is the file size in bytes, matched by the file positions that _fill
// reports.
CsvReader::CsvReader(const QString &path, FormatTranslationFn format_translation, WorkProgress *progress)
    : _path(path), _format_translation(std::move(format_translation)), _progress(progress), _file(path) {
    if (!_file.open(QIODevice::ReadOnly))
        throw io_error(QStringLiteral("Could not read %1: %2").arg(path, _file.errorString()));
    _size = _file.size();
    if (_progress) _progress->set_total(_size);
}

// Appends the next chunk's decoded text and returns true, or returns false once the file is
// exhausted. It is reached only through available() in next(), when every character read so far
// has been consumed. A chunk that decodes to nothing, because all of it is held back as a cut
// character, still returns true, and the caller's loop reads again.
bool CsvReader::_fill() {
    if (_eof) return false;
    // Runs before each read, so a cancel is heard once per chunk however long the lines are.
    check_progress(_progress);
    QByteArray chunk = _file.read(CHUNK_BYTES);
    if (_file.error() != QFileDevice::NoError)
        throw io_error(QStringLiteral("Could not read %1: %2").arg(_path, _file.errorString()));
    // Taken before _bytes_read moves, so only the first chunk is checked for a byte-order mark.
    const bool first = _bytes_read == 0;
    _bytes_read = _file.pos();
    if (_progress) _progress->set_done(_bytes_read);
    if (chunk.isEmpty()) {
        _eof = true;
        // Bytes still held back at the end of the file are a character the file cut short.
        if (!_pending.isEmpty()) throw io_error(QStringLiteral("The file %1 is not valid UTF-8 text.").arg(_path));
        return false;
    }
    // The held-back bytes go first, so the split character is whole again before decoding.
    chunk.prepend(_pending);
    // Spreadsheet programs often save UTF-8 with a byte-order mark; it is not part of a name.
    if (first && chunk.startsWith("\xEF\xBB\xBF")) chunk.remove(0, 3);
    const qsizetype tail = incomplete_tail(chunk);
    _pending = chunk.right(tail);
    chunk.chop(tail);
    // Each chunk handed over ends on a whole character, so a fresh stateless decoder per chunk
    // loses nothing at the boundary, and an invalid byte shows up in hasError.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder.decode(chunk);
    if (decoder.hasError()) throw io_error(QStringLiteral("The file %1 is not valid UTF-8 text.").arg(_path));
    // Drops the consumed text. Because _fill runs only once _pos has reached the end, this empties
    // the buffer, so memory holds about one chunk of text.
    _text.remove(0, _pos);
    _pos = 0;
    _text += text;
    return true;
}

// Splits one record from the decoded text, refilling through available() whenever the cursor
// reaches its end, including for the one-character look-ahead after a quote or a CR. Example: the
// line a,"b""c" followed by CR LF gives the fields a and b"c, leaves _field_count at 2 and
// advances _line by one.
bool CsvReader::next(QStringList &record) {
    record.clear();
    _field_count = 0;
    // A field beyond the limit is read past, never built.
    const auto end_field = [this, &record](QString &field) {
        if (_field_limit < 0 || record.size() < _field_limit) record << field;
        ++_field_count;
        field.clear();
    };
    const auto keeping = [this, &record] { return _field_limit < 0 || record.size() < _field_limit; };
    const auto available = [this] {
        while (_pos >= _text.size())
            if (!_fill()) return false;
        return true;
    };
    // Moved past empty lines, so record_line names the first line of the record that has content.
    qint64 start_line = _line;
    QString field;
    bool content = false;      // the line has content, so it is a record even when empty
    bool field_start = true;   // only here does a quote open quoting
    bool in_quotes = false;
    qint64 quote_line = 0;
    for (;;) {
        if (!available()) {
            if (in_quotes)
                throw io_error(_format_translation(
                    QStringLiteral("error.csv_unclosed_quote"),
                    QStringLiteral("The CSV file has a quoted field that is not closed, opened on line {line}."),
                    {{QStringLiteral("line"), QString::number(quote_line)}}));
            // At the end of the file a record without its own line end is still given, so a,b with
            // no final CR LF yields a and b. When the file ends right after a line end, nothing
            // was started and false is returned.
            if (!content && _field_count == 0) return false;
            end_field(field);
            _record_line = start_line;
            return true;
        }
        const QChar c = _text.at(_pos++);
        if (in_quotes) {
            if (c == QLatin1Char('"')) {
                // Inside quotes a doubled quote is one literal quote, and any other quote closes
                // quoting. field_start stays false after that, so later characters join the field
                // as plain text, as "a"b gives ab.
                if (available() && _text.at(_pos) == QLatin1Char('"')) {
                    if (keeping()) field += c;
                    ++_pos;
                } else {
                    in_quotes = false;
                }
                continue;
            }
            // A CR LF pair is counted once, at its LF, so line numbers agree for LF, CR and CR LF
            // files; the line end itself stays in the field.
            if (c == QLatin1Char('\n') || (c == QLatin1Char('\r') && !(available() && _text.at(_pos) == QLatin1Char('\n'))))
                ++_line;
            if (keeping()) field += c;
            continue;
        }
        // The opening quote sets content, so a line holding only "" is a record with one empty
        // field, which is how format_csv_records writes a lone empty field.
        if (c == QLatin1Char('"') && field_start) {
            in_quotes = true;
            quote_line = _line;
            content = true;
            field_start = false;
        } else if (c == QLatin1Char(',')) {
            end_field(field);
            content = true;
            field_start = true;
        } else if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            // CR LF is taken as one line end.
            if (c == QLatin1Char('\r') && available() && _text.at(_pos) == QLatin1Char('\n')) ++_pos;
            ++_line;
            if (content || _field_count > 0) {
                end_field(field);
                _record_line = start_line;
                return true;
            }
            start_line = _line;  // an empty line gives no record
        } else {
            if (keeping()) field += c;
            content = true;
            field_start = false;
        }
    }
}

namespace {

// Quotes a value only when it holds a comma, quote, CR or LF, and doubles each quote inside it:
// a"b becomes "a""b", while plain text passes unchanged.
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

// Joins each record's fields with commas and ends the record with CR LF, then encodes the whole
// text as UTF-8 with no byte-order mark.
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

QStringList read_csv_header(CsvReader &reader, const FormatTranslationFn &format_translation) {
    QStringList headers;
    QStringList record;
    // One past the maximum, so a wider header shows as a field_count above MAX_CSV_COLUMNS while
    // at most 1001 names are kept in memory.
    reader.set_field_limit(MAX_CSV_COLUMNS + 1);
    // An empty first line is a missing header, not a skipped line.
    if (!reader.next(record) || reader.record_line() != 1) return headers;
    if (reader.field_count() > MAX_CSV_COLUMNS)
        throw AppError(format_translation(QStringLiteral("error.csv_too_many_columns"),
                                          QStringLiteral("The CSV header has {count} columns; at most {max} are "
                                                         "supported."),
                                          {{QStringLiteral("count"), QString::number(reader.field_count())},
                                           {QStringLiteral("max"), QString::number(MAX_CSV_COLUMNS)}}),
                       ErrorKind::Check);
    for (const QString &name : record) headers << name.trimmed();
    // From here each row keeps at most as many fields as the header has names: the row a,b,c,d
    // under three names gives [a,b,c] with field_count 4.
    reader.set_field_limit(headers.size());
    return headers;
}

// Reads without progress reporting. Each row maps every header name to its field, or to an empty
// text past the end of a short record. When a header name repeats, the later column's field wins,
// because the map entry is written column by column.
CsvTable read_csv_rows(const QString &path, const FormatTranslationFn &format_translation) {
    CsvReader reader(path, format_translation);
    CsvTable table;
    QStringList record;
    table.headers = read_csv_header(reader, format_translation);
    if (table.headers.isEmpty()) return table;
    while (reader.next(record)) {
        std::map<QString, QString> row;
        for (qsizetype column = 0; column < table.headers.size(); ++column)
            row[table.headers[column]] = column < record.size() ? record[column] : QString();
        table.rows.push_back(std::move(row));
    }
    return table;
}

// The whole text is built in memory before save_file_atomically is called.
void write_csv_file(const QString &path, const std::vector<QStringList> &records) {
    save_file_atomically(path, format_csv_records(records));
}

// The checks run in a fixed order and the first failure throws, so a header with both blank and
// repeated names reports only the blanks.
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
        // Names are compared in their unicode_lower form, and a repeated name is listed once,
        // spelled as at its second appearance: Email, email, EMAIL reports email.
        if (!seen.insert(key).second && reported.insert(key).second) duplicates << name;
    }
    if (!duplicates.isEmpty())
        fail(format_translation(QStringLiteral("error.csv_duplicate_headers"),
                                QStringLiteral("CSV header contains duplicate column names: {headers}."),
                                {{QStringLiteral("headers"), duplicates.join(QStringLiteral(", "))}}));
    QStringList missing;
    // Required names are matched against the same lowered set, so a difference in case never makes
    // a column missing.
    for (const QString &name : required)
        if (!seen.count(unicode_lower(name))) missing << name;
    if (!missing.isEmpty())
        fail(format_translation(QStringLiteral("error.csv_missing_required_headers"),
                                QStringLiteral("CSV header is missing required columns: {headers}."),
                                {{QStringLiteral("headers"), missing.join(QStringLiteral(", "))}}));
}

}  // namespace envelorix

namespace envelorix {

// The header is validated, with nothing required, before any row is read, so an empty or faulty
// header throws before the table is built. Each record appended afterwards already holds no more
// fields than the header names, and progress reaches _fill so a cancel is heard per chunk.
CsvAddressBook read_csv_address_book(const QString &path, const FormatTranslationFn &format_translation,
                                     const TranslateFn &translate, WorkProgress *progress) {
    CsvReader reader(path, format_translation, progress);
    CsvAddressBook book;
    book.headers = read_csv_header(reader, format_translation);
    validate_csv_headers(book.headers, {}, format_translation, translate);
    book.rows = AddressBookTable(int(book.headers.size()));
    QStringList record;
    while (reader.next(record)) book.rows.append_row(record);
    return book;
}

}  // namespace envelorix
