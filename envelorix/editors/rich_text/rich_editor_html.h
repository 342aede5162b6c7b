#pragma once

// Small HTML helpers shared by the panel's files.

#include <QString>

namespace envelorix {

// The first value of the attribute written in double quotes, its character references
// decoded; empty when absent.
QString first_attribute_value(const QString &html, const QString &attribute);
bool html_has_img_tag(const QString &html);
// The first width the HTML gives an image: a CSS width in px, else a width attribute; 0 when none.
double exported_image_width(const QString &html);
// A "file:" URL typed as an image source stands for the local file; anything else as given.
QString local_image_source(const QString &value);

}  // namespace envelorix
