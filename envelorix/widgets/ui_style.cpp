#include "envelorix/widgets/ui_style.h"

#include <QImageReader>

#include <algorithm>
#include <cmath>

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

namespace {

double relative_luminance(const QColor &color) {
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = color.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

QColor blended(const QColor &from, const QColor &to, double share) {
    const QColor a = from.toRgb(), b = to.toRgb();
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * share), float(a.greenF() + (b.greenF() - a.greenF()) * share),
                            float(a.blueF() + (b.blueF() - a.blueF()) * share));
}

}  // namespace

double contrast_ratio(const QColor &first, const QColor &second) {
    const double a = relative_luminance(first), b = relative_luminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor color_with_contrast(const QColor &color, const QList<QColor> &backgrounds, double ratio) {
    const auto weakest = [&](const QColor &candidate) {
        double least = 21.0;
        for (const QColor &background : backgrounds) least = std::min(least, contrast_ratio(candidate, background));
        return least;
    };
    QColor best = color;
    double best_contrast = weakest(color);
    if (best_contrast >= ratio) return color;
    // The smallest step towards white or black that reaches the ratio keeps most of the hue.
    for (int step = 1; step <= 20; ++step) {
        for (const QColor &end : {QColor(Qt::white), QColor(Qt::black)}) {
            const QColor candidate = blended(color, end, step / 20.0);
            const double contrast = weakest(candidate);
            if (contrast >= ratio) return candidate;
            if (contrast > best_contrast) {
                best = candidate;
                best_contrast = contrast;
            }
        }
    }
    return best;
}

QImage read_png_image(const QString &path) {
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

}  // namespace envelorix
