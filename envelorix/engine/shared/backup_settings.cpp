/*
 * Reads a backup workflow's settings as trimmed, lower-cased words and decides from them whether a
 * run is incremental.
 */
#include "envelorix/engine/shared/backup_settings.h"

#include "envelorix/core/config_values.h"

namespace envelorix::backup_run {

QString setting_word(const Json &section, const char *key, const QString &fallback) {
    const QString word = config_text(section, key).trimmed().toLower();
    return word.isEmpty() ? fallback : word;
}

bool incremental_mode(const Json &backup) {
    // Any mode but "incremental", blank included (it falls back to "full"), means a full run; an
    // archive move stays incremental even with replace_existing set.
    if (setting_word(backup, "local_backup_mode", QStringLiteral("full")) != QLatin1String("incremental")) return false;
    return setting_word(backup, "operation", QStringLiteral("backup_local")) == QLatin1String("archive_move") ||
           !config_flag(backup, "replace_existing");
}

}  // namespace envelorix::backup_run
