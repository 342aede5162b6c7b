#pragma once

// The import and export envelope ({"type", "items"}) of one record collection, copy
// names, and the report of one import.

#include "envelorix/core/json.h"
#include "envelorix/core/work_progress.h"
#include "envelorix/lang/translation.h"

#include <QString>
#include <QStringList>
#include <set>
#include <vector>

namespace envelorix {

class ImportReport {
public:
    int created = 0;
    int updated = 0;
    int skipped = 0;
    int failed = 0;
    QStringList messages;

    // Counts "created", "updated", "skipped" and "failed"; every outcome adds a line.
    void add(const QString &outcome, const QString &label, const QString &detail = QString());
    QString summary_text(const QString &title = QStringLiteral("Import finished"),
                         const TranslateFn &translate = english_translate(),
                         const FormatTranslationFn &format_translation = english_format_translation()) const;

    static constexpr int MAX_LISTED_MESSAGES = 20;
};

class ManagerTransferService {
public:
    explicit ManagerTransferService(TranslateFn translate = english_translate(),
                                    FormatTranslationFn format_translation = english_format_translation());

    // Writes the envelope atomically; throws AppError (Io) when the file cannot be written.
    void export_collection(const QString &path, const QString &collection_type, const Json &items) const;
    // The item objects of an envelope, a bare list or one bare record; throws AppError.
    // `progress` counts the bytes read and may cancel.
    std::vector<Json> import_collection(const QString &path, const QString &expected_type,
                                        WorkProgress *progress = nullptr) const;
    // The JSON value of a file in strict UTF-8; throws AppError (Io) when unreadable or not JSON.
    static Json read_json_file(const QString &path, WorkProgress *progress = nullptr);
    // `existing_names` are already lower-cased by the caller.
    static QString next_copy_name(const QString &base_name, const std::set<QString> &existing_names);
    QString validate_required_name(const Json &payload, const QString &field = QStringLiteral("name")) const;

private:
    TranslateFn _translate;
    FormatTranslationFn _format_translation;
};

}  // namespace envelorix
