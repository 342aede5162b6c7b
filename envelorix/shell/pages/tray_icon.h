#pragma once

// The tray icon of the main window with its Show and Exit entries. There is a tray only on
// Windows; the facility is replaceable so the window's tray logic runs in tests anywhere.

#include <QIcon>
#include <QImage>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace envelorix {

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Removes the icon; its entries do nothing afterwards.
    virtual void stop() = 0;
};

struct TrayMenu {
    QString name;
    QString tooltip;
    QString show_label;
    QString exit_label;
    // Run on the GUI thread, queued behind the click.
    std::function<void()> on_show;
    std::function<void()> on_exit;
};

class TrayFacility {
public:
    virtual ~TrayFacility() = default;
    // True only on Windows with a system tray.
    virtual bool available() const;
    // Shows the icon; `context` (the window) owns the callbacks' lifetime.
    virtual std::unique_ptr<TrayIcon> create(const QImage &image, const TrayMenu &menu, QObject *context);
};

// The facility in use; the system one unless a test installed another.
TrayFacility &tray_facility();
// Installs `facility` (not owned); nullptr restores the system one.
void set_tray_facility(TrayFacility *facility);

// The program icon file with an alpha channel; when it is missing or unreadable, the drawn
// 64 x 64 picture with the initials.
QImage tray_icon_image(const std::optional<QString> &icon_path);

}  // namespace envelorix
