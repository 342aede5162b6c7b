#pragma once

// The log-in auto-start entry of each platform: a command file in the Windows Startup
// folder, a desktop entry on Linux and a launch agent on macOS. The platform and the
// folders are parameters so each form can be written and checked on any machine.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace envelorix {

enum class AutoStartPlatform { Windows, MacOS, Linux };

AutoStartPlatform current_auto_start_platform();

struct AutoStartPaths {
    QString windows_command_file;
    QString linux_desktop_entry;
    QString macos_launch_agent;
};

// Entry places under the given home folder; Windows uses APPDATA when it is set.
AutoStartPaths auto_start_paths(const QString &home, const QProcessEnvironment &environment);

// One argument of a desktop entry's Exec line: enclosed in double quotes, with \ " $ and `
// escaped, when it holds white space or a reserved character; every % doubled; then written
// as a string value (each backslash doubled).
QString desktop_exec_quote(const QString &item);
// A desktop entry string value: backslashes doubled, a leading blank escaped.
QString desktop_string_value(const QString &text);

QByteArray windows_command_file_content(const QStringList &command);
QByteArray linux_desktop_entry_content(const QStringList &command, const QString &data_dir);
QByteArray macos_launch_agent_content(const QStringList &command, const QString &data_dir);

// Writes the entry of the platform, replacing an existing one. Throws AppError when the
// command or folder holds control characters, or when the file cannot be written.
void install_auto_start(AutoStartPlatform platform, const AutoStartPaths &paths, const QStringList &command,
                        const QString &data_dir);
// Deletes each of the three entries that exists. Throws AppError when one cannot be removed.
void remove_auto_start(const AutoStartPaths &paths);

}  // namespace envelorix
