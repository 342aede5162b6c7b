/*
 * Reads and writes the record-collection files of the managers and keeps the report of one import.
 * An import file is read in chunks that report progress, loses a leading byte-order mark, is
 * checked as UTF-8 and is then parsed. import_collection accepts a bare list, one bare record or a
 * {"type", "items"} envelope. From a list or envelope it returns only the object elements, each
 * with its names made single-line. ImportReport counts outcomes as add is called and turns them
 * into a translated summary, and input the user can correct is refused with translated Check
 * errors.
 */
#include "envelorix/services/manager_transfer_service.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"

#include <QFile>

namespace envelorix {

namespace {

// Capitalises the first character and lower-cases the rest, so "created" and "CREATED" both read
// "Created"; an empty outcome stays empty.
QString outcome_title(const QString &outcome) {
    if (outcome.isEmpty()) return outcome;
    return outcome.left(1).toUpper() + unicode_lower(outcome.mid(1));
}

Json read_import_file(const QString &path, WorkProgress *progress) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw io_error(QStringLiteral("Could not read the import file %1: %2").arg(path, file.errorString()));
    // Read in pieces, so a large file shows its progress and can be cancelled.
    QByteArray bytes;
    // The size seeds the progress total and the buffer's reservation; a size of 0 only skips the
    // reservation, and the loop still reads until a piece comes back empty.
    const qint64 size = file.size();
    if (progress) progress->set_total(size);
    if (size > 0) bytes.reserve(size);
    for (;;) {
        // Polled before each piece of 4 MiB (4 << 20 bytes), so a cancel is seen between pieces
        // rather than only after the whole file.
        check_progress(progress);
        const QByteArray chunk = file.read(4 << 20);
        if (file.error() != QFileDevice::NoError)
            throw io_error(QStringLiteral("Could not read the import file %1: %2").arg(path, file.errorString()));
        if (chunk.isEmpty()) break;
        bytes += chunk;
        if (progress) progress->set_done(bytes.size());
    }
    // An editor may save an export with a byte-order mark; it is no part of the JSON. (The
    // program's own stored files keep refusing one.)
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    // Checked in place: a decoded copy would double what a large file costs.
    if (!QByteArrayView(bytes).isValidUtf8())
        throw io_error(QStringLiteral("The import file %1 is not valid UTF-8 text.").arg(path));
    check_progress(progress);
    std::optional<Json> parsed = parse_json_bytes(bytes);
    if (!parsed) throw io_error(QStringLiteral("The import file %1 is not valid JSON.").arg(path));
    check_progress(progress);
    return std::move(*parsed);
}

// Names read on one line, as every editor keeps them, so an imported record meets the stored
// one of the same name.
void single_line_names(Json &item) {
    for (const char *key : {"name", "profile_name"})
        if (const auto name = item.find(key); name != item.end() && name->is_string())
            *name = single_line_name(QString::fromStdString(name->get<std::string>())).toStdString();
    if (const auto variants = item.find("variants"); variants != item.end() && variants->is_array())
        for (Json &variant : *variants)
            if (variant.is_object()) single_line_names(variant);
}

// Elements that are not objects are dropped without an error; each kept one is a copy with its
// names made single-line, so the caller's list is unchanged.
std::vector<Json> object_elements(const Json &list) {
    std::vector<Json> items;
    for (const Json &element : list) {
        if (!element.is_object()) continue;
        items.push_back(element);
        single_line_names(items.back());
    }
    return items;
}

}  // namespace

// Outcomes other than the four counted ones still add a message line but change no counter.
// Example: add("failed", "Beta", "no host") adds 1 to failed and the line "Failed - Beta: no
// host".
void ImportReport::add(const QString &outcome, const QString &label, const QString &detail) {
    if (outcome == QLatin1String("created")) ++created;
    else if (outcome == QLatin1String("updated")) ++updated;
    else if (outcome == QLatin1String("skipped")) ++skipped;
    else if (outcome == QLatin1String("failed")) ++failed;
    QString line = outcome_title(outcome) + QStringLiteral(" - ") + label;
    if (!detail.isEmpty()) line += QStringLiteral(": ") + detail;
    messages.append(line);
}

// The title, a blank line and the four counts come first; the details block follows only when
// there are messages.
QString ImportReport::summary_text(const QString &title, const TranslateFn &translate,
                                   const FormatTranslationFn &format_translation) const {
    const auto count_line = [&](const char *key, const char *fallback, int count) {
        return format_translation(QString::fromLatin1(key), QString::fromLatin1(fallback),
                                  {{QStringLiteral("count"), QString::number(count)}});
    };
    QStringList lines = {title, QString(),
                         count_line("import_report.created", "Created: {count}", created),
                         count_line("import_report.updated", "Updated: {count}", updated),
                         count_line("import_report.skipped", "Skipped: {count}", skipped),
                         count_line("import_report.failed", "Failed: {count}", failed)};
    if (!messages.isEmpty()) {
        lines << QString() << translate(QStringLiteral("import_report.details"), QStringLiteral("Details"));
        // At most MAX_LISTED_MESSAGES (20) lines are listed; with 25 messages the first 20 appear,
        // followed by "...and 5 more".
        lines << messages.mid(0, MAX_LISTED_MESSAGES);
        if (messages.size() > MAX_LISTED_MESSAGES)
            lines << count_line("import_report.more", "...and {count} more",
                                int(messages.size() - MAX_LISTED_MESSAGES));
    }
    return lines.join(QLatin1Char('\n'));
}

ManagerTransferService::ManagerTransferService(TranslateFn translate, FormatTranslationFn format_translation)
    : _translate(std::move(translate)), _format_translation(std::move(format_translation)) {}

void ManagerTransferService::export_collection(const QString &path, const QString &collection_type,
                                               const Json &items) const {
    Json envelope = Json::object();
    envelope["type"] = collection_type;
    // An items value that is not an array is written as an empty list, so the file always holds a
    // list under "items".
    envelope["items"] = items.is_array() ? items : Json::array();
    // Written atomically: a failed write leaves an earlier export untouched.
    save_json(path, envelope);
}

std::vector<Json> ManagerTransferService::import_collection(const QString &path, const QString &expected_type,
                                                            WorkProgress *progress) const {
    const Json payload = read_import_file(path, progress);
    // A bare list is taken as the items themselves; no type is checked for it.
    if (payload.is_array()) return object_elements(payload);
    if (!payload.is_object())
        throw AppError(_translate(QStringLiteral("import.error_json_object_or_list"),
                                  QStringLiteral("Import file must contain a JSON object or list.")),
                       ErrorKind::Check);
    // An object with neither key is one bare record and comes back as the only item.
    if (!payload.contains("type") && !payload.contains("items")) return {payload};
    const QString payload_type = json_text(payload, "type").trimmed();
    // A missing or blank type is accepted; only a different non-blank type is refused.
    if (!payload_type.isEmpty() && payload_type != expected_type)
        throw AppError(_format_translation(QStringLiteral("import.error_type_mismatch"),
                                           QStringLiteral("Import file type '{payload_type}' does not match "
                                                          "'{expected_type}'."),
                                           {{QStringLiteral("payload_type"), payload_type},
                                            {QStringLiteral("expected_type"), expected_type}}),
                       ErrorKind::Check);
    const auto items = payload.find("items");
    // An envelope with a type but no items list imports nothing rather than failing.
    if (items == payload.end()) return {};
    if (!items->is_array())
        throw AppError(_translate(QStringLiteral("import.error_invalid_items_list"),
                                  QStringLiteral("Import file does not contain a valid 'items' list.")),
                       ErrorKind::Check);
    return object_elements(*items);
}

Json ManagerTransferService::read_json_file(const QString &path, WorkProgress *progress) { return read_import_file(path, progress); }

// Lookups use the lower-cased candidate, so matching ignores case while the returned name keeps
// the caller's case. Example: "Report" with existing {"report", "report 2"} gives "Report 3"; a
// blank base name starts from "Copy".
QString ManagerTransferService::next_copy_name(const QString &base_name, const std::set<QString> &existing_names) {
    QString candidate = base_name.trimmed();
    if (candidate.isEmpty()) candidate = QStringLiteral("Copy");
    if (!existing_names.count(unicode_lower(candidate))) return candidate;
    for (qint64 number = 2;; ++number) {
        const QString numbered = candidate + QLatin1Char(' ') + QString::number(number);
        if (!existing_names.count(unicode_lower(numbered))) return numbered;
    }
}

// Returns the trimmed value; one that is missing or blank after trimming throws a Check error
// naming the field.
QString ManagerTransferService::validate_required_name(const Json &payload, const QString &field) const {
    const QString value = json_text(payload, field.toUtf8().constData()).trimmed();
    if (value.isEmpty())
        throw AppError(_format_translation(QStringLiteral("import.error_required_field_missing"),
                                           QStringLiteral("Required field '{field}' is missing."),
                                           {{QStringLiteral("field"), field}}),
                       ErrorKind::Check);
    return value;
}

}  // namespace envelorix
