#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPalette>
#include <QString>

namespace envelorix {

// Colour of secondary texts under a palette (#rrggbb): its placeholder colour when usable,
// else the window text made lighter on a dark base or darker on a light one.
QString secondary_text_color(const QPalette &palette);

// True when the palette's base, the background of lists and tables, is dark (as the dark
// modes of KDE, GNOME and Windows give it).
bool is_dark_palette(const QPalette &palette);

// The text colours of rows and links are chosen for a light background. On a light palette
// the colour stays as given; on a dark one the rows' default colour (#222222) becomes the
// palette's text colour, any other grey the secondary text colour, and a hue the same colour
// made lighter by factor 150, as the secondary text is. An invalid name gives the text colour.
QColor readable_text_color(const QString &color, const QPalette &palette);

// The contrast ratio of two colours as the accessibility guidelines (WCAG 2) count it, from
// 1 (equal) to 21 (black on white).
double contrast_ratio(const QColor &first, const QColor &second);
// What text needs against its background to be read with ease.
inline constexpr double MIN_TEXT_CONTRAST = 4.5;
// `color`, moved towards white or black only as far as needed, so that its contrast with
// each background is at least `ratio`; the colour of best contrast where none reaches it.
QColor color_with_contrast(const QColor &color, const QList<QColor> &backgrounds, double ratio);

// A PNG image read with its format fixed: the built-in reader answers without the image
// plugins being loaded and asked first, as they are for a file of unnamed format. Null
// when the file is missing or no PNG.
QImage read_png_image(const QString &path);

}  // namespace envelorix
