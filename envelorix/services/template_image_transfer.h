#pragma once

// The bytes of template images in export files: collected from the images a template shows,
// and taken back into the template image folder under names that stay inside it.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/lang/translation.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace envelorix {

// A name inside the template image folder and the image's bytes.
using TemplateImageFiles = std::vector<std::pair<QString, QByteArray>>;

// Every existing image of the folder that the variants list or show in their HTML, by its name
// inside the folder, as base64; the bundled images come with every installation and stay out.
Json template_images_for_export(const std::vector<MailTemplate> &variants);

// The absolute path for a name from a file: the name cleaned, then kept only when the result,
// links resolved, still lies inside the template image folder.
std::optional<QString> confined_template_image_target(const QString &name);

// The images of a file's "template_images" object, checked (name, base64, size) before
// anything is written; throws AppError naming the image.
TemplateImageFiles template_images_from_file(const Json &images, const FormatTranslationFn &format_translation);

// Writes the images into the folder; a file that already holds the same bytes is left alone.
void write_template_images(const TemplateImageFiles &images, const FormatTranslationFn &format_translation);

}  // namespace envelorix
