#pragma once

// The window's drawn icons and the look of its action buttons and history tables, shared
// by the frame and the page controllers.

#include "envelorix/shell/app_presenters.h"

#include <QIcon>
#include <QImage>
#include <QString>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

class QListWidget;
class QPushButton;
class QTableWidget;

namespace envelorix {

// Foreground and background colour of an icon role; an unknown role gets the mail colours.
std::pair<QString, QString> icon_palette(const QString &role);
// The named SVG icon in the role's colour on a rounded square; a missing icon file leaves
// the square alone.
QIcon ui_icon(const QString &name, int size = 20, const QString &role = QStringLiteral("default"));
// The application icon as the window shows it: its window icon at the usual sizes up to
// 128 px and the 64 px picture of the brand row; empty without the icon file.
struct AppIconImages {
    std::vector<QImage> window_sizes;
    QImage picture;
};
AppIconImages app_icon_images();
// An icon of ui_icon: name, size and role.
using UiIconKey = std::tuple<QString, int, QString>;
// Draws the application icon and `icons` as a worker job from the program's start; the
// window's first frame takes them from there (waiting for them) as it is built. Window
// thread only.
void start_first_frame_icons(std::vector<UiIconKey> icons);
void style_action_button(QPushButton *button, bool compact = false);
void pad_button_text(QPushButton *button);
// Icons at 18 px; the Add button gets the normal action style, every other button the compact one.
void give_action_icon(QPushButton *button, const char *icon, const char *role);
void configure_history_table(QTableWidget *table, const std::vector<int> &widths);
// Makes the entry titled `remembered_title` (case and outer spaces aside) current; false
// when there is none.
bool select_browser_entry_by_title(QListWidget *list_widget, const std::vector<BrowserEntry> &entries,
                                   const std::optional<QString> &remembered_title);

}  // namespace envelorix
