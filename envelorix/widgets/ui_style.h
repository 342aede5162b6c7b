#pragma once

#include <QColor>
#include <QImage>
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

// A PNG image read with its format fixed: the built-in reader answers without the image
// plugins being loaded and asked first, as they are for a file of unnamed format. Null
// when the file is missing or no PNG.
QImage read_png_image(const QString &path);

}  // namespace envelorix
