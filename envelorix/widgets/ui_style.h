#pragma once

#include <QPalette>
#include <QString>

namespace envelorix {

// Colour of secondary texts under a palette (#rrggbb): its placeholder colour when usable,
// else the window text made lighter on a dark base or darker on a light one.
QString secondary_text_color(const QPalette &palette);

}  // namespace envelorix
