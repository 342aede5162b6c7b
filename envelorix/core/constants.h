/*
 * Fixed names and values shared across the program: the application's name and version, the names
 * of its settings, database and key files, the environment variable for the key, how many days
 * logs are kept, the workflow categories with their English labels, the connection security modes
 * with theirs, and the schedule poll interval. Each is declared inline, so every translation unit
 * that includes the header sees one and the same object, and the paired arrays keep the order in
 * which their entries are listed.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <utility>

namespace envelorix {

inline const QString APP_NAME = QStringLiteral("Envelorix");
inline const QString VERSION = QStringLiteral("1.0.0");
inline const QString SETTINGS_FILE = QStringLiteral("envelorix-settings.json");
inline const QString DATABASE_FILE = QStringLiteral("envelorix.db");
inline const QString CIPHER_KEY_FILE = QStringLiteral("envelorix.key");
inline const QString CIPHER_KEY_ENV = QStringLiteral("ENVELORIX_CIPHER_KEY");
inline constexpr int LOG_RETENTION_DAYS = 30;

// WORKFLOW_CATEGORIES below spells these same identifiers out again rather than naming these
// constants, so renaming one means changing both places.
inline const QString CATEGORY_SEND_FOLDER = QStringLiteral("send_folder");
inline const QString CATEGORY_RESPOND_EMAIL = QStringLiteral("respond_email");
inline const QString CATEGORY_SCHEDULE = QStringLiteral("schedule");
inline const QString CATEGORY_BACKUP_ARCHIVE = QStringLiteral("backup_archive");

// Ordered (category, English label) pairs.
inline const std::array<std::pair<QString, QString>, 4> WORKFLOW_CATEGORIES = {{
    {QStringLiteral("send_folder"), QStringLiteral("Send from Folder")},
    {QStringLiteral("respond_email"), QStringLiteral("Respond to Emails")},
    {QStringLiteral("schedule"), QStringLiteral("Send on Schedule")},
    {QStringLiteral("backup_archive"), QStringLiteral("Backup & Archive")},
}};

// Ordered (mode, label) pairs of connection security.
inline const std::array<std::pair<QString, QString>, 3> ENCRYPTION_MODES = {{
    {QStringLiteral("starttls"), QStringLiteral("STARTTLS")},
    {QStringLiteral("ssl_tls"), QStringLiteral("SSL/TLS")},
    {QStringLiteral("none"), QStringLiteral("None")},
}};

inline constexpr int SCHEDULE_POLL_SECONDS = 30;

}  // namespace envelorix
