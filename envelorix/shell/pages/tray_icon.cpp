#include "envelorix/shell/pages/tray_icon.h"

#include "envelorix/widgets/ui_style.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

namespace envelorix {

namespace {

TrayFacility *installed_facility = nullptr;

class SystemTrayIcon : public TrayIcon {
public:
    SystemTrayIcon(const QImage &image, const TrayMenu &menu, QObject *context) : _menu(new QMenu()) {
        _icon = new QSystemTrayIcon(QIcon(QPixmap::fromImage(image)));
        _icon->setToolTip(menu.tooltip);
        _icon->setObjectName(menu.name);
        QPointer<QObject> guard(context);
        // Queued, so the window is touched only after the menu has closed.
        auto hand_over = [guard](const std::function<void()> &action) {
            return [guard, action] {
                if (guard) QTimer::singleShot(0, guard.data(), action);
            };
        };
        QObject::connect(_menu->addAction(menu.show_label), &QAction::triggered, _menu.get(), hand_over(menu.on_show));
        QObject::connect(_menu->addAction(menu.exit_label), &QAction::triggered, _menu.get(), hand_over(menu.on_exit));
        _icon->setContextMenu(_menu.get());
        _icon->show();
    }
    ~SystemTrayIcon() override { stop(); }
    void stop() override {
        if (!_icon) return;
        _icon->hide();
        delete _icon;
        _icon = nullptr;
    }

private:
    std::unique_ptr<QMenu> _menu;
    QSystemTrayIcon *_icon = nullptr;
};

}  // namespace

bool TrayFacility::available() const {
#ifdef Q_OS_WIN
    return QSystemTrayIcon::isSystemTrayAvailable();
#else
    return false;
#endif
}

std::unique_ptr<TrayIcon> TrayFacility::create(const QImage &image, const TrayMenu &menu, QObject *context) {
    return std::make_unique<SystemTrayIcon>(image, menu, context);
}

TrayFacility &tray_facility() {
    static TrayFacility system;
    return installed_facility ? *installed_facility : system;
}

void set_tray_facility(TrayFacility *facility) { installed_facility = facility; }

QImage tray_icon_image(const std::optional<QString> &icon_path) {
    if (icon_path) {
        const QImage image = read_png_image(*icon_path);
        if (!image.isNull()) return image.convertToFormat(QImage::Format_ARGB32);
    }
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(QColor(245, 245, 245));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath square;
    square.addRoundedRect(QRectF(8, 8, 48, 48), 12, 12);
    painter.fillPath(square, QColor(80, 120, 180));
    painter.setPen(QColor(255, 255, 255));
    const QFontMetrics metrics(painter.font());
    painter.drawText(QPointF(18, 18 + metrics.ascent()), QStringLiteral("EV"));
    painter.end();
    return image;
}

}  // namespace envelorix
