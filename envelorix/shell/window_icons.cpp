/*
 * Draws the window's icons into images and hands them out, and also styles action buttons, history
 * tables and list selection. start_first_frame_icons draws the application icon and the requested
 * SVG icons ahead of time as one job through run_ahead. ui_icon and app_icon_images then wait on
 * that shared future and take each drawn image once; anything not drawn ahead, or asked for a
 * second time, is drawn on the spot. Once every drawn image is taken, or the job threw, the future
 * is dropped and later requests draw directly. The future is touched only on the window thread.
 */
#include "envelorix/shell/window_icons.h"

#include "envelorix/core/utils.h"
#include "envelorix/shell/pages/history_table.h"
#include "envelorix/shell/startup_warm_up.h"
#include "envelorix/widgets/ui_style.h"

#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTableWidget>
#include <algorithm>
#include <future>
#include <map>
#include <memory>

// Resources of a static library are registered by name, outside any namespace; the icons may
// be drawn before the services register them.
static void init_window_icon_assets() { Q_INIT_RESOURCE(assets); }

namespace envelorix {

// Roles match exactly, case included; "default", ui_icon's own default role, is not in the table
// and so takes the fallback pair.
std::pair<QString, QString> icon_palette(const QString &role) {
    static const std::map<QString, std::pair<QString, QString>> palette = {
        {QStringLiteral("nav_home"), {QStringLiteral("#165996"), QStringLiteral("#e8f2ff")}},
        {QStringLiteral("nav_mail"), {QStringLiteral("#8a1f18"), QStringLiteral("#fdeceb")}},
        {QStringLiteral("nav_workflow"), {QStringLiteral("#6f3bb3"), QStringLiteral("#f1e9ff")}},
        {QStringLiteral("nav_history"), {QStringLiteral("#0d6b65"), QStringLiteral("#e8f7f5")}},
        {QStringLiteral("nav_settings"), {QStringLiteral("#6a4f1b"), QStringLiteral("#f9f1de")}},
        {QStringLiteral("nav_template"), {QStringLiteral("#9c4f11"), QStringLiteral("#fff0e3")}},
        {QStringLiteral("nav_address_book"), {QStringLiteral("#1f6a52"), QStringLiteral("#e7f7f0")}},
        {QStringLiteral("add"), {QStringLiteral("#0f766e"), QStringLiteral("#e6f7f5")}},
        {QStringLiteral("edit"), {QStringLiteral("#9a5b00"), QStringLiteral("#fff4db")}},
        {QStringLiteral("delete"), {QStringLiteral("#a12622"), QStringLiteral("#fde7e9")}},
        {QStringLiteral("test"), {QStringLiteral("#165996"), QStringLiteral("#e8f2ff")}},
        {QStringLiteral("run"), {QStringLiteral("#1f7a1f"), QStringLiteral("#e9f7ec")}},
        {QStringLiteral("duplicate"), {QStringLiteral("#6f3bb3"), QStringLiteral("#f1e9ff")}},
        {QStringLiteral("import"), {QStringLiteral("#0d6b65"), QStringLiteral("#e8f7f5")}},
        {QStringLiteral("export"), {QStringLiteral("#9c4f11"), QStringLiteral("#fff0e3")}},
        {QStringLiteral("refresh"), {QStringLiteral("#165996"), QStringLiteral("#e8f2ff")}},
    };
    const auto it = palette.find(role);
    return it == palette.end() ? std::pair{QStringLiteral("#8a1f18"), QStringLiteral("#fdeceb")} : it->second;
}

namespace {

// An icon drawn into an image, as any thread may; the window thread makes a pixmap of it.
QImage draw_ui_icon(const QString &name, int size, const QString &role) {
    const auto [foreground, background] = icon_palette(role);
    // Four pixels of background frame the icon on each side: a size of 18 gives a 26 px square
    // with the SVG drawn from 4 to 22.
    const int side = size + 8;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(background));
    painter.drawRoundedRect(QRectF(0, 0, side, side), 9, 9);
    QFile file(resolve_ui_icon_path(name));
    if (file.open(QIODevice::ReadOnly)) {
        QString svg = QString::fromUtf8(file.readAll());
        // Every currentColor in the SVG text becomes the role's foreground, so shapes painted in
        // currentColor take the role colour.
        svg.replace(QStringLiteral("currentColor"), foreground);
        QSvgRenderer renderer(svg.toUtf8());
        if (renderer.isValid()) renderer.render(&painter, QRectF(4, 4, size, size));
    }
    painter.end();
    return image;
}

AppIconImages draw_app_icon() {
    AppIconImages drawn;
    const auto path = resolve_app_icon_png();
    if (!path) return drawn;
    // The format a pixmap of the image has, so the scaled images are the pixmap's.
    const QImage image = read_png_image(*path).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return drawn;
    // Six window sizes, each scaled from the one source image; the 64 px one also serves as the
    // picture.
    for (const int side : {16, 24, 32, 48, 64, 128}) {
        drawn.window_sizes.push_back(image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        if (side == 64) drawn.picture = drawn.window_sizes.back();
    }
    return drawn;
}

struct FirstFrameIcons {
    std::map<UiIconKey, QImage> icons;
    std::optional<AppIconImages> app_icon;
};

// The first frame's icons being drawn; started, waited for and taken on the window thread.
std::shared_future<std::shared_ptr<FirstFrameIcons>> &first_frame_icons() {
    static std::shared_future<std::shared_ptr<FirstFrameIcons>> drawing;
    return drawing;
}

// The drawn icons, waited for; nothing when none are being drawn.
FirstFrameIcons *drawn_first_frame_icons() {
    auto &drawing = first_frame_icons();
    if (!drawing.valid()) return nullptr;
    try {
        // get waits for the job and may be called again. The FirstFrameIcons object lives on in
        // the shared future, so the returned pointer stays valid until the future is reset.
        return drawing.get().get();
    } catch (const std::exception &) {
        drawing = {};  // drawn here instead, as without the job
        return nullptr;
    }
}

// Lets the drawn icons go once the window has taken all of them.
void release_first_frame_icons(const FirstFrameIcons &drawn) {
    // Resetting the future frees the shared object, and later lookups find no valid future and
    // draw directly.
    if (drawn.icons.empty() && !drawn.app_icon) first_frame_icons() = {};
}

}  // namespace

void start_first_frame_icons(std::vector<UiIconKey> icons) {
    auto draw = [icons = std::move(icons)] {
        init_window_icon_assets();
        auto drawn = std::make_shared<FirstFrameIcons>();
        drawn->app_icon = draw_app_icon();
        for (const UiIconKey &key : icons) {
            const auto &[name, size, role] = key;
            drawn->icons[key] = draw_ui_icon(name, size, role);
        }
        return drawn;
    };
    // Replaces any earlier future; without a worker thread run_ahead draws here before returning.
    first_frame_icons() = run_ahead(std::move(draw)).share();
}

AppIconImages app_icon_images() {
    if (FirstFrameIcons *drawn = drawn_first_frame_icons(); drawn && drawn->app_icon) {
        // The application icon is taken once; a later call finds no app_icon and draws it again
        // from the file.
        AppIconImages taken = std::move(*drawn->app_icon);
        drawn->app_icon.reset();
        release_first_frame_icons(*drawn);
        return taken;
    }
    return draw_app_icon();
}

QIcon ui_icon(const QString &name, int size, const QString &role) {
    if (FirstFrameIcons *drawn = drawn_first_frame_icons()) {
        if (auto it = drawn->icons.find({name, size, role}); it != drawn->icons.end()) {
            // Each key is handed out once: its image is moved into the pixmap and the entry
            // erased, so asking for the same icon again draws it afresh.
            const QIcon icon(QPixmap::fromImage(std::move(it->second)));
            drawn->icons.erase(it);
            release_first_frame_icons(*drawn);
            return icon;
        }
    }
    return QIcon(QPixmap::fromImage(draw_ui_icon(name, size, role)));
}

void style_action_button(QPushButton *button, bool compact) {
    button->setIconSize(QSize(18, 18));
    button->setStyleSheet(compact ? QStringLiteral("padding: 4px 8px;") : QStringLiteral("padding: 6px 10px;"));
    pad_button_text(button);
}

void pad_button_text(QPushButton *button) {
    QString text = button->text();
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace()) ++start;
    // Two blanks go in front only when the text has a non-blank character; empty or all-blank text
    // stays as it is.
    if (start < text.size()) button->setText(QStringLiteral("  ") + text);
}

void give_action_icon(QPushButton *button, const char *icon, const char *role) {
    button->setIcon(ui_icon(QLatin1String(icon), 18, QLatin1String(role)));
    style_action_button(button, QLatin1String(role) != QLatin1String("add"));
}

void configure_history_table(QTableWidget *table, const std::vector<int> &widths) {
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setAlternatingRowColors(true);
    table->setWordWrap(false);
    // A cut text ends in an ellipsis and shows whole in its tooltip; headers keep theirs whole.
    table->setTextElideMode(Qt::ElideRight);
    table->horizontalHeader()->setTextElideMode(Qt::ElideNone);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setDefaultSectionSize(24);
    table->horizontalHeader()->setMinimumSectionSize(90);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // The widths suit a font in which the first column's time stamp fits; a larger font
    // widens every column alike, so the time stamp keeps its seconds. They are each column's
    // share; the fit below moves room to where the texts need it.
    const int timestamp_width =
        QFontMetrics(table->font()).horizontalAdvance(timestamp_string(QDateTime(QDate(2028, 12, 28), QTime(20, 58, 58)))) +
        24;
    // Worked example: if the sample time stamp measures 150 px, the needed width is 174; with a
    // first width of 120 the scale is 1.45, and a width of 100 becomes 145. The scale never goes
    // below 1, and an empty list or a first width of 0 or less leaves every width as given.
    const double scale = widths.empty() || widths.front() <= 0 ? 1.0 : std::max(1.0, timestamp_width / double(widths.front()));
    // The last column is never sized here, nor is any column past the end of widths, and a
    // negative width leaves its column alone.
    for (int column = 0; column + 1 < table->columnCount() && column < int(widths.size()); ++column)
        if (widths[size_t(column)] >= 0) table->setColumnWidth(column, int(widths[size_t(column)] * scale));
    fit_history_columns(table);
}

bool select_browser_entry_by_title(QListWidget *list_widget, const std::vector<BrowserEntry> &entries,
                                   const std::optional<QString> &remembered_title) {
    if (!remembered_title) return false;
    // Titles are compared trimmed and lowercased, and the first equal one wins. Its index in
    // entries is used as the list row, so the list must hold the entries in the same order.
    const QString probe = remembered_title->trimmed().toLower();
    if (probe.isEmpty()) return false;
    for (size_t row = 0; row < entries.size(); ++row) {
        if (entries[row].title.trimmed().toLower() == probe) {
            list_widget->setCurrentRow(int(row));
            return true;
        }
    }
    return false;
}

}  // namespace envelorix
