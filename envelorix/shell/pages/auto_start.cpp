/*
 * Builds, writes or removes the per-user entry that starts the program at log-in. On Windows that
 * is a command file in the Startup folder, on Linux a desktop entry under ~/.config/autostart, and
 * on macOS a launch agent plist. auto_start_paths derives all three paths from a home folder and
 * the environment. The content builders quote the command for each format. install_auto_start
 * rejects control characters and then writes only the current platform's entry; remove_auto_start
 * tries all three files.
 */
#include "envelorix/shell/pages/auto_start.h"

#include "envelorix/core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace envelorix {

namespace {

// The Other_Control category covers characters such as line feed, carriage return and tab.
bool has_control_characters(const QString &text) {
    for (QChar c : text) {
        if (c.category() == QChar::Other_Control) return true;
    }
    return false;
}

// The ampersand is replaced first; otherwise the "&" of "&lt;" would itself become "&amp;lt;".
QString xml_escape(const QString &text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    escaped.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    escaped.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return escaped;
}

// mkpath creates any missing parent folders. QSaveFile writes to a temporary file that commit
// renames into place, so a failed write leaves any earlier entry whole.
void write_entry(const QString &path, const QByteArray &content) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) throw io_error(QStringLiteral("Could not create the folder %1.").arg(folder));
    QSaveFile file(path);
    // A short write or a failed commit throws with the file's error text.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        throw io_error(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
}

}  // namespace

AutoStartPlatform current_auto_start_platform() {
#if defined(Q_OS_WIN)
    return AutoStartPlatform::Windows;
#elif defined(Q_OS_MACOS)
    return AutoStartPlatform::MacOS;
#else
    return AutoStartPlatform::Linux;
#endif
}

AutoStartPaths auto_start_paths(const QString &home, const QProcessEnvironment &environment) {
    const QDir home_dir(home);
    const QString appdata = environment.value(QStringLiteral("APPDATA"));
    // Without APPDATA, the Roaming folder is taken under home; for example, home "/home/u" gives
    // "/home/u/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/Envelorix.cmd".
    const QString roaming = appdata.isEmpty() ? home_dir.filePath(QStringLiteral("AppData/Roaming")) : appdata;
    AutoStartPaths paths;
    paths.windows_command_file =
        QDir(roaming).filePath(QStringLiteral("Microsoft/Windows/Start Menu/Programs/Startup/Envelorix.cmd"));
    paths.linux_desktop_entry = home_dir.filePath(QStringLiteral(".config/autostart/envelorix.desktop"));
    // All three paths are filled whatever the platform, which lets remove_auto_start clear each of
    // them.
    paths.macos_launch_agent = home_dir.filePath(QStringLiteral("Library/LaunchAgents/com.envelorix.app.plist"));
    return paths;
}

QString desktop_string_value(const QString &text) {
    QString value = text;
    // Backslashes are doubled before the leading blank is replaced, so the "\s" added next is not
    // doubled. For example, " a\b" becomes "\sa\\b".
    value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    // Readers drop white space at the start of a value; an escaped blank keeps it.
    if (value.startsWith(QLatin1Char(' '))) value.replace(0, 1, QStringLiteral("\\s"));
    return value;
}

QString desktop_exec_quote(const QString &item) {
    // The characters a desktop's Exec parser treats as syntax unless the argument is quoted.
    static const QString reserved = QStringLiteral("\"'\\><~|&;$*?#()`");
    // An empty argument is quoted so it survives as "" rather than vanishing from Exec.
    bool quote = item.isEmpty();
    for (QChar c : item) quote = quote || c.isSpace() || reserved.contains(c);
    QString argument;
    if (quote) {
        argument += QLatin1Char('"');
        for (QChar c : item) {
            // Inside quotes, the four characters that keep a meaning there get a backslash. For
            // example, a$b becomes "a\$b", and the final step then writes "a\\$b".
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                argument += QLatin1Char('\\');
            argument += c;
        }
        argument += QLatin1Char('"');
    } else {
        argument = item;
    }
    // A single percent sign starts a field code that the desktop would expand.
    argument.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // The value's string escapes are read before the quoting, so each backslash is written twice.
    return desktop_string_value(argument);
}

QByteArray windows_command_file_content(const QStringList &command) {
    QStringList items;
    // cmd.exe expands %NAME% even inside quotes; a literal percent sign is written doubled.
    for (QString item : command) items << QLatin1Char('"') + item.replace(QLatin1Char('%'), QStringLiteral("%%")) + QLatin1Char('"');
    // `start ""` gives an empty window title, so start does not take the first quoted argument as
    // the title. Lines end in CR LF for cmd.exe.
    const QString text = QStringLiteral("@echo off\r\nstart \"\" ") + items.join(QLatin1Char(' ')) + QStringLiteral("\r\n");
    return text.toUtf8();
}

QByteArray linux_desktop_entry_content(const QStringList &command, const QString &data_dir) {
    QStringList items;
    for (const QString &item : command) items << desktop_exec_quote(item);
    // Exec is built from the individually quoted arguments, and Path sets the working folder to
    // data_dir.
    const QStringList lines = {
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Name=Envelorix"),
        QStringLiteral("Exec=") + items.join(QLatin1Char(' ')),
        QStringLiteral("Path=") + desktop_string_value(data_dir),
        QStringLiteral("Terminal=false"),
        QStringLiteral("X-GNOME-Autostart-enabled=true"),
    };
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

QByteArray macos_launch_agent_content(const QStringList &command, const QString &data_dir) {
    QString text = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>com.envelorix.app</string>\n"
        "\t<key>ProgramArguments</key>\n"
        "\t<array>\n");
    // Each argument is its own string element, so spaces in paths need no quoting here.
    for (const QString &item : command) text += QStringLiteral("\t\t<string>") + xml_escape(item) + QStringLiteral("</string>\n");
    text += QStringLiteral(
                "\t</array>\n"
                "\t<key>RunAtLoad</key>\n"
                "\t<true/>\n"
                "\t<key>WorkingDirectory</key>\n"
                "\t<string>") +
            xml_escape(data_dir) + QStringLiteral("</string>\n</dict>\n</plist>\n");
    return text.toUtf8();
}

void install_auto_start(AutoStartPlatform platform, const AutoStartPaths &paths, const QStringList &command,
                        const QString &data_dir) {
    // A line break in a path would add lines to the entry that the log-in session runs.
    for (const QString &item : command + QStringList{data_dir}) {
        if (has_control_characters(item))
            throw AppError(QStringLiteral("The program path contains control characters and cannot be used for auto-start."),
                           ErrorKind::Check);
    }
    // Only the entry of the given platform is written; the other two paths are left as they are.
    switch (platform) {
    case AutoStartPlatform::Windows:
        write_entry(paths.windows_command_file, windows_command_file_content(command));
        break;
    case AutoStartPlatform::MacOS:
        write_entry(paths.macos_launch_agent, macos_launch_agent_content(command, data_dir));
        break;
    case AutoStartPlatform::Linux:
        write_entry(paths.linux_desktop_entry, linux_desktop_entry_content(command, data_dir));
        break;
    }
}

void remove_auto_start(const AutoStartPaths &paths) {
    // Missing files are skipped. The first file that exists but cannot be removed throws, so the
    // files after it are not tried.
    for (const QString &path : {paths.windows_command_file, paths.linux_desktop_entry, paths.macos_launch_agent}) {
        QFile file(path);
        if (file.exists() && !file.remove())
            throw io_error(QStringLiteral("Could not remove %1: %2").arg(path, file.errorString()));
    }
}

}  // namespace envelorix
