#pragma once

#include <QPalette>
#include <QString>

namespace envelorix {

// Colour of secondary texts under a palette (#rrggbb): its placeholder colour when usable,
// else the window text made lighter on a dark base or darker on a light one.
QString secondary_text_color(const QPalette &palette);

// Whether the window colour is dark, so fixed colours meant for a light window need a lighter form.
bool is_dark_palette(const QPalette &palette);

}  // namespace envelorix
