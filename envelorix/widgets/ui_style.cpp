#include "envelorix/widgets/ui_style.h"

#include <QColor>

namespace envelorix {

QString secondary_text_color(const QPalette &palette) {
    const QColor placeholder = palette.color(QPalette::PlaceholderText);
    if (placeholder.isValid() && placeholder.alpha() > 0) return placeholder.name(QColor::HexRgb);
    const QColor text = palette.color(QPalette::WindowText);
    const QColor base = palette.color(QPalette::Base);
    const QColor shade = base.lightness() < 128 ? text.lighter(150) : text.darker(150);
    return shade.name(QColor::HexRgb);
}

bool is_dark_palette(const QPalette &palette) { return palette.color(QPalette::Window).lightness() < 128; }

}  // namespace envelorix
