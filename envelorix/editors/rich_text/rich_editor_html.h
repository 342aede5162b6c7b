#pragma once

// The HTML helpers of the rich editor: the stored form of a section, its images and links.

#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QUrl>

namespace envelorix {

// The first value of the attribute written in double quotes, its character references
// decoded; empty when absent.
QString first_attribute_value(const QString &html, const QString &attribute);
bool html_has_img_tag(const QString &html);
// The first width the HTML gives an image: a CSS width in px, else a width attribute; 0 when none.
double exported_image_width(const QString &html);
// A "file:" URL typed as an image source stands for the local file; anything else as given.
QString local_image_source(const QString &value);

// A section's HTML as it is stored: the editor's document wrapper and defaults taken off.
QString _clean_editor_html(const QString &html);
// Stored HTML as the design view takes it: cleaned, in the default e-mail font.
QString _prepare_editor_html(const QString &html);
// The data folder as a local-file URL ending in "/".
QUrl _template_images_base_url();
// Copies an image file into the template images folder (once per content) and gives
// its relative src. Throws AppError with the system's text when that fails.
QString _stored_template_image_src(const QString &absolute_path);
// JSON list of the local image sources of the given HTML texts, each once.
QString _collect_template_image_paths(const QStringList &html_texts);

// The character formats of a text link and of a linked image.
QTextCharFormat _link_format(const QString &href);
QTextCharFormat _image_link_format(const QString &href);
// The selection as an HTML fragment; empty without a selection.
QString _selection_html(const QTextCursor &cursor);

}  // namespace envelorix
