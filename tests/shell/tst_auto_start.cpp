/*
 * Tests the auto-start install and remove functions. For each platform it compares the exact bytes
 * written into files whose locations come from auto_start_paths, which builds them from a home
 * folder and the APPDATA variable. The Linux Exec and Path values are read back through a small
 * local desktop-entry parser, and each path must survive that round trip unchanged. Other cases
 * cover the Windows location without APPDATA, refusal of control characters, and a folder blocked
 * by a file. Install and remove must both be safe to repeat.
 */
#include "envelorix/core/errors.h"
#include "envelorix/shell/pages/auto_start.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

using namespace envelorix;

namespace {
// Returns an empty byte array when the file cannot be opened, so a missing file compares as empty
// content rather than failing here.
QByteArray read_file(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads a desktop entry string value back: \s \n \t \r \\ and nothing else.
std::optional<QString> unescape_string_value(const QString &value) {
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != QLatin1Char('\\')) {
            text += value[i];
            continue;
        }
        // A lone backslash at the end of the value has nothing to escape, so the value is
        // rejected. For example, "a\sb" reads as "a b", but "a\" fails.
        if (++i == value.size()) return std::nullopt;
        const QChar c = value[i];
        if (c == QLatin1Char('s')) text += QLatin1Char(' ');
        else if (c == QLatin1Char('n')) text += QLatin1Char('\n');
        else if (c == QLatin1Char('t')) text += QLatin1Char('\t');
        else if (c == QLatin1Char('r')) text += QLatin1Char('\r');
        else if (c == QLatin1Char('\\')) text += QLatin1Char('\\');
        else return std::nullopt;
    }
    return text;
}

// Splits an Exec value into arguments as a desktop does: string escapes first, then the
// quoting rules (a reserved character outside quotes makes the line invalid), then the field
// codes (only %% is allowed here: it stands for %).
std::optional<QStringList> parse_exec_value(const QString &value) {
    const std::optional<QString> text = unescape_string_value(value);
    if (!text) return std::nullopt;
    // Characters that are only legal inside double quotes. The space is missing because it is
    // handled as the argument separator before this check.
    static const QString reserved = QStringLiteral("\t\n\"'\\><~|&;$*?#()`");
    QStringList arguments;
    QString current;
    bool in_argument = false;
    for (qsizetype i = 0; i < text->size(); ++i) {
        const QChar c = text->at(i);
        if (c == QLatin1Char(' ')) {
            if (in_argument) arguments << current;
            current.clear();
            in_argument = false;
        } else if (c == QLatin1Char('"')) {
            // An opening quote must start an argument. For example, a"b" fails because the letter
            // a already began one.
            if (in_argument) return std::nullopt;  // a quote inside an unquoted argument
            for (++i; i < text->size() && text->at(i) != QLatin1Char('"'); ++i) {
                if (text->at(i) == QLatin1Char('\\')) {
                    // Inside quotes, a backslash may only precede one of the four characters " ` $
                    // \. The backslash is dropped and the following character is kept literally.
                    if (++i == text->size() || !QStringLiteral("\"`$\\").contains(text->at(i))) return std::nullopt;
                }
                current += text->at(i);
            }
            if (i == text->size()) return std::nullopt;  // unterminated
            // A closing quote must be followed by a space or the end of the text, so "a"b is
            // rejected.
            if (i + 1 < text->size() && text->at(i + 1) != QLatin1Char(' ')) return std::nullopt;
            // Setting this even for an empty pair of quotes means "" still yields one empty
            // argument.
            in_argument = true;
        } else {
            if (reserved.contains(c)) return std::nullopt;
            current += c;
            in_argument = true;
        }
    }
    // Adds the last argument, since it is not followed by a space that would push it.
    if (in_argument) arguments << current;
    for (QString &argument : arguments) {
        QString expanded;
        for (qsizetype i = 0; i < argument.size(); ++i) {
            if (argument[i] != QLatin1Char('%')) {
                expanded += argument[i];
                continue;
            }
            // Field codes are expanded only after splitting. "%%" becomes "%", while any other
            // code such as "%f", or a trailing "%", rejects the whole line.
            if (++i == argument.size() || argument[i] != QLatin1Char('%')) return std::nullopt;  // a field code
            expanded += QLatin1Char('%');
        }
        argument = expanded;
    }
    return arguments;
}

// The value of `key` in the desktop entry text, with its line.
QString entry_value(const QString &entry, const QString &key) {
    // Returns the raw text after "key=" on the first matching line, with no unescaping. An absent
    // key gives an empty string.
    for (const QString &line : entry.split(QLatin1Char('\n')))
        if (line.startsWith(key + QLatin1Char('='))) return line.mid(key.size() + 1);
    return QString();
}
}  // namespace

class AutoStartTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void entries_have_the_exact_bytes_data() {
        QTest::addColumn<int>("platform");
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("linux, bare path")
            << int(AutoStartPlatform::Linux) << "/opt/envelorix/envelorix"
            << QByteArray("[Desktop Entry]\nType=Application\nName=Envelorix\nExec=/opt/envelorix/envelorix\n"
                          "Path=/data\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
        // Expected Exec traced: the file holds "/home/a b/\\$x\\"\\`\\\\envelorix". String
        // unescaping halves each double backslash, then quote rules drop the backslash before $,
        // ", ` and \. This gives /home/a b/$x"`\envelorix, the executable given.
        QTest::newRow("linux, path with a space and specials")
            << int(AutoStartPlatform::Linux) << "/home/a b/$x\"`\\envelorix"
            << QByteArray("[Desktop Entry]\nType=Application\nName=Envelorix\n"
                          "Exec=\"/home/a b/\\\\$x\\\\\"\\\\`\\\\\\\\envelorix\"\n"
                          "Path=/data\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
        // Each % in the path is doubled to %% in the command file, and lines end with CRLF.
        QTest::newRow("windows, percent doubled")
            << int(AutoStartPlatform::Windows) << "C:/Apps/100% Mail/envelorix.exe"
            << QByteArray("@echo off\r\nstart \"\" \"C:/Apps/100%% Mail/envelorix.exe\"\r\n");
        // The & in the path is written as &amp;. The plist keys appear in alphabetical order.
        QTest::newRow("macos, keys sorted")
            << int(AutoStartPlatform::MacOS) << "/Applications/E & M/envelorix"
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n<dict>\n"
                          "\t<key>Label</key>\n\t<string>com.envelorix.app</string>\n"
                          "\t<key>ProgramArguments</key>\n\t<array>\n"
                          "\t\t<string>/Applications/E &amp; M/envelorix</string>\n\t</array>\n"
                          "\t<key>RunAtLoad</key>\n\t<true/>\n"
                          "\t<key>WorkingDirectory</key>\n\t<string>/data</string>\n"
                          "</dict>\n</plist>\n");
    }
    void entries_have_the_exact_bytes() {
        QFETCH(int, platform);
        QFETCH(QString, executable);
        QFETCH(QByteArray, expected);
        // Home and APPDATA are separate folders, so the Windows file is proven to follow APPDATA
        // rather than home.
        QTemporaryDir home;
        QTemporaryDir appdata;
        QProcessEnvironment environment;
        environment.insert("APPDATA", appdata.path());
        const AutoStartPaths paths = auto_start_paths(home.path(), environment);
        QCOMPARE(paths.linux_desktop_entry, home.path() + "/.config/autostart/envelorix.desktop");
        QCOMPARE(paths.macos_launch_agent, home.path() + "/Library/LaunchAgents/com.envelorix.app.plist");
        QCOMPARE(paths.windows_command_file,
                 appdata.path() + "/Microsoft/Windows/Start Menu/Programs/Startup/Envelorix.cmd");

        // The program is passed as a one-element argument list. Installing twice must leave
        // identical bytes.
        install_auto_start(AutoStartPlatform(platform), paths, {executable}, "/data");
        const QString written = platform == int(AutoStartPlatform::Linux)     ? paths.linux_desktop_entry
                                : platform == int(AutoStartPlatform::Windows) ? paths.windows_command_file
                                                                              : paths.macos_launch_agent;
        QCOMPARE(read_file(written), expected);
        // Installing again replaces the entry.
        install_auto_start(AutoStartPlatform(platform), paths, {executable}, "/data");
        QCOMPARE(read_file(written), expected);

        remove_auto_start(paths);
        QVERIFY(!QFile::exists(written));
        // A second removal with no files present must not throw.
        remove_auto_start(paths);  // nothing left to remove is fine
    }

    // Each path must come back whole from the Exec line, and the data folder from Path.
    void exec_line_reads_back_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << "/opt/envelorix/envelorix";
        QTest::newRow("blank") << "/home/ann/My Apps/envelorix";
        QTest::newRow("apostrophe") << "/home/o'brien/envelorix";
        QTest::newRow("parentheses") << "/opt/envelorix (copy)/envelorix";
        QTest::newRow("ampersand") << "/opt/Mail&Co/envelorix";
        QTest::newRow("dollar") << "/opt/$HOME/envelorix";
        QTest::newRow("double quote") << "/opt/say \"hi\"/envelorix";
        QTest::newRow("backslash") << "/opt/back\\slash/envelorix";
        QTest::newRow("percent") << "/opt/100%/%f/envelorix";
        QTest::newRow("backquote and tilde") << "/opt/`id`~/envelorix";
        QTest::newRow("shell characters") << "/opt/a;b|c<d>e*f?g#h/envelorix";
        QTest::newRow("non-ASCII") << QStringLiteral("/opt/Gr\u00fc\u00dfe \u043f\u043e\u0447\u0442\u0430/envelorix");
        // The folder here is a single space, which Path must carry back through
        // unescape_string_value. The Exec value must also keep the leading blank inside one
        // argument.
        QTest::newRow("leading blank folder") << " /envelorix";
    }
    void exec_line_reads_back() {
        QFETCH(QString, path);
        // The data folder is the executable's parent, e.g. /opt/envelorix/envelorix gives
        // /opt/envelorix.
        const QString folder = QFileInfo(path).path();
        const QString entry = QString::fromUtf8(linux_desktop_entry_content({path}, folder));
        const std::optional<QStringList> arguments = parse_exec_value(entry_value(entry, QStringLiteral("Exec")));
        QVERIFY2(arguments, qPrintable(entry));
        QCOMPARE(*arguments, QStringList{path});
        // value_or turns a value with an invalid escape into an empty string, so the comparison
        // fails instead of crashing.
        QCOMPARE(unescape_string_value(entry_value(entry, QStringLiteral("Path"))).value_or(QString()), folder);
    }

    void windows_place_without_appdata() {
        // With an empty environment, the Windows file falls back to home/AppData/Roaming.
        const AutoStartPaths paths = auto_start_paths("/home/u", QProcessEnvironment());
        QCOMPARE(paths.windows_command_file,
                 QStringLiteral("/home/u/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/Envelorix.cmd"));
    }

    void control_characters_are_refused() {
        QTemporaryDir home;
        const AutoStartPaths paths = auto_start_paths(home.path(), QProcessEnvironment());
        // A newline in the path would start a new line in the entry. Install must throw AppError
        // and leave no file behind.
        QVERIFY_THROWS_EXCEPTION(AppError, install_auto_start(AutoStartPlatform::Linux, paths,
                                                              {"/tmp/x\nExec=/bin/evil"}, "/data"));
        QVERIFY(!QFile::exists(paths.linux_desktop_entry));
    }

    void unwritable_place_fails() {
        QTemporaryDir home;
        QFile blocker(home.filePath(".config"));
        // A plain file named .config stops the autostart folder from being created, so install
        // must throw.
        QVERIFY(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
        blocker.close();
        const AutoStartPaths paths = auto_start_paths(home.path(), QProcessEnvironment());
        QVERIFY_THROWS_EXCEPTION(AppError, install_auto_start(AutoStartPlatform::Linux, paths, {"/x"}, "/data"));
    }
};

// The tests need no GUI, so a core application drives them.
QTEST_GUILESS_MAIN(AutoStartTest)
#include "tst_auto_start.moc"
