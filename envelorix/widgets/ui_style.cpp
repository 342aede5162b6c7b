#include "envelorix/widgets/ui_style.h"

#include <QImageReader>

namespace envelorix {

namespace {

// The default colour of list rows; the only near-black the rows use.
const QColor kDefaultRowText(0x22, 0x22, 0x22);

}  // namespace

bool is_dark_palette(const QPalette &palette) { return palette.color(QPalette::Base).lightness() < 128; }

QString secondary_text_color(const QPalette &palette) {
    const QColor placeholder = palette.color(QPalette::PlaceholderText);
    if (placeholder.isValid() && placeholder.alpha() > 0) return placeholder.name(QColor::HexRgb);
    const QColor text = palette.color(QPalette::WindowText);
    const QColor shade = is_dark_palette(palette) ? text.lighter(150) : text.darker(150);
    return shade.name(QColor::HexRgb);
}

QColor readable_text_color(const QString &color, const QPalette &palette) {
    const QColor given(color);
    if (!given.isValid()) return palette.color(QPalette::Text);
    if (!is_dark_palette(palette)) return given;
    if (given == kDefaultRowText) return palette.color(QPalette::Text);
    if (given.hsvSaturation() == 0) return QColor(secondary_text_color(palette));
    return given.lighter(150);
}

QImage read_png_image(const QString &path) {
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

}  // namespace envelorix
