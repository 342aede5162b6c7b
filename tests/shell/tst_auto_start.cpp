#include "envelorix/core/errors.h"
#include "envelorix/shell/pages/auto_start.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;

namespace {
QByteArray read_file(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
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
        QTest::newRow("linux, path with a space and specials")
            << int(AutoStartPlatform::Linux) << "/home/a b/$x\"`\\envelorix"
            << QByteArray("[Desktop Entry]\nType=Application\nName=Envelorix\n"
                          "Exec=\"/home/a b/\\$x\\\"\\`\\\\envelorix\"\n"
                          "Path=/data\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
        QTest::newRow("windows, percent doubled")
            << int(AutoStartPlatform::Windows) << "C:/Apps/100% Mail/envelorix.exe"
            << QByteArray("@echo off\r\nstart \"\" \"C:/Apps/100%% Mail/envelorix.exe\"\r\n");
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
        QTemporaryDir home;
        QTemporaryDir appdata;
        QProcessEnvironment environment;
        environment.insert("APPDATA", appdata.path());
        const AutoStartPaths paths = auto_start_paths(home.path(), environment);
        QCOMPARE(paths.linux_desktop_entry, home.path() + "/.config/autostart/envelorix.desktop");
        QCOMPARE(paths.macos_launch_agent, home.path() + "/Library/LaunchAgents/com.envelorix.app.plist");
        QCOMPARE(paths.windows_command_file,
                 appdata.path() + "/Microsoft/Windows/Start Menu/Programs/Startup/Envelorix.cmd");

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
        remove_auto_start(paths);  // nothing left to remove is fine
    }

    void windows_place_without_appdata() {
        const AutoStartPaths paths = auto_start_paths("/home/u", QProcessEnvironment());
        QCOMPARE(paths.windows_command_file,
                 QStringLiteral("/home/u/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/Envelorix.cmd"));
    }

    void control_characters_are_refused() {
        QTemporaryDir home;
        const AutoStartPaths paths = auto_start_paths(home.path(), QProcessEnvironment());
        QVERIFY_THROWS_EXCEPTION(AppError, install_auto_start(AutoStartPlatform::Linux, paths,
                                                              {"/tmp/x\nExec=/bin/evil"}, "/data"));
        QVERIFY(!QFile::exists(paths.linux_desktop_entry));
    }

    void unwritable_place_fails() {
        QTemporaryDir home;
        QFile blocker(home.filePath(".config"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
        blocker.close();
        const AutoStartPaths paths = auto_start_paths(home.path(), QProcessEnvironment());
        QVERIFY_THROWS_EXCEPTION(AppError, install_auto_start(AutoStartPlatform::Linux, paths, {"/x"}, "/data"));
    }
};

QTEST_GUILESS_MAIN(AutoStartTest)
#include "tst_auto_start.moc"
