/*
 * Moves template image bytes between the template image folder and export files. On export,
 * template_images_for_export reads every folder image a variant shows and keys it by its name
 * inside the folder. On import, template_images_from_file checks every name, base64 text and size
 * and returns the decoded files before anything touches the disk. write_template_images then
 * writes them one by one. confined_template_image_target is the gate both import steps pass each
 * name through, and it runs again at write time.
 */
#include "envelorix/services/template_image_transfer.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/services/import_bounds.h"
#include "envelorix/services/mail_template_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace envelorix {

namespace {

// The trailing slash keeps a sibling like "/d/img2" from counting as inside "/d/img". An empty
// path, which canonicalFilePath gives for something that cannot be resolved, always counts as
// outside.
bool is_inside(const QString &path, const QString &folder) {
    return !path.isEmpty() && (path == folder || path.startsWith(folder + QLatin1Char('/')));
}

// The image name is set after the extra values are copied, so it replaces any "name" the caller
// put in `extra`.
AppError image_error(const FormatTranslationFn &format_translation, const char *key, const char *fallback,
                     const QString &name, const FormatArgs &extra = {}) {
    FormatArgs values = extra;
    values[QStringLiteral("name")] = name;
    return AppError(format_translation(QLatin1String(key), QLatin1String(fallback), values), ErrorKind::Check);
}

AppError outside_error(const FormatTranslationFn &format_translation, const QString &name) {
    return image_error(format_translation, "import.error_template_image_outside",
                       "Template image '{name}' lies outside the template image folder.", name);
}

}  // namespace

// The three HTML parts are joined so images referenced in any of them are found. An image shared
// by several variants is read once. One unreadable file throws and ends the whole export.
Json template_images_for_export(const std::vector<MailTemplate> &variants) {
    Json images = Json::object();
    const MailTemplateService templates;
    const QDir folder(QFileInfo(template_images_dir()).canonicalFilePath());
    for (const MailTemplate &variant : variants) {
        const QString html = variant.heading_html + variant.body_html + variant.signature_html;
        for (const QString &path : templates.template_images_for_mail(variant, html).paths) {
            if (path.startsWith(QStringLiteral(":/"))) continue;
            // Names are relative to the canonical folder, e.g. folder "/d/img" and path
            // "/d/img/logos/a.png" give "logos/a.png".
            const std::string name = folder.relativeFilePath(path).toStdString();
            if (images.contains(name)) continue;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                throw io_error(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
            images[name] = QString::fromLatin1(file.readAll().toBase64());
        }
    }
    return images;
}

// cleanPath folds "a/../b" to "b", while "a/../../x" becomes "../x" and is refused. A folder that
// does not exist has an empty canonical path and refuses every name.
std::optional<QString> confined_template_image_target(const QString &name) {
    if (name.isEmpty() || name.contains(QLatin1Char('\\')) || name.contains(QChar(0)) || QDir::isAbsolutePath(name))
        return std::nullopt;
    const QString clean = QDir::cleanPath(name);
    if (clean == QStringLiteral(".") || clean == QStringLiteral("..") || clean.startsWith(QStringLiteral("../")))
        return std::nullopt;
    const QString folder = QFileInfo(template_images_dir()).canonicalFilePath();
    if (folder.isEmpty()) return std::nullopt;
    const QString target = folder + QLatin1Char('/') + clean;
    // A link on the way (a folder, or the file itself) must not lead out of the folder: the
    // deepest part that exists is resolved and checked.
    QFileInfo existing(target);
    while (!existing.exists() && !existing.isSymLink()) existing = QFileInfo(existing.absolutePath());
    // The walk upward stops at the folder at the latest. A dangling link stops the walk too, and
    // its empty canonical path fails here.
    if (!is_inside(existing.canonicalFilePath(), folder)) return std::nullopt;
    return target;
}

TemplateImageFiles template_images_from_file(const Json &images, const FormatTranslationFn &format_translation) {
    TemplateImageFiles files;
    // Longest base64 text of an image within the bound; a longer one is refused undecoded.
    constexpr qsizetype max_text = 4 * ((IMPORT_MAX_IMAGE_BYTES + 2) / 3);
    // The limit in the message is whole megabytes, rounded down by the shift.
    const auto too_large = [&](const QString &name) {
        return image_error(format_translation, "import.error_template_image_size",
                           "Template image '{name}' is larger than {limit} MB.", name,
                           {{QStringLiteral("limit"), QString::number(IMPORT_MAX_IMAGE_BYTES >> 20)}});
    };
    for (auto it = images.begin(); it != images.end(); ++it) {
        const QString name = QString::fromStdString(it.key());
        if (!confined_template_image_target(name)) throw outside_error(format_translation, name);
        const auto no_data = [&] {
            return image_error(format_translation, "import.error_template_image_data",
                               "Template image '{name}' does not hold base64 data.", name);
        };
        if (!it->is_string()) throw no_data();
        const std::string &text = it->get_ref<const std::string &>();
        // The length is checked before decoding, so oversized text is never decoded. With a
        // 10-byte bound, max_text is 4*((10+2)/3)=16, and 16 characters can still decode to 12
        // bytes, which is why the decoded size is checked again below.
        if (qsizetype(text.size()) > max_text) throw too_large(name);
        auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromRawData(text.data(), qsizetype(text.size())),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) throw no_data();
        if ((*decoded).size() > IMPORT_MAX_IMAGE_BYTES) throw too_large(name);
        // Any failure above throws out of the loop, so a caller gets either every image or none.
        files.emplace_back(QDir::cleanPath(name), std::move(*decoded));
    }
    return files;
}

// There is no rollback: images written before a failing name stay written.
void write_template_images(const TemplateImageFiles &images, const FormatTranslationFn &format_translation) {
    for (const auto &[name, bytes] : images) {
        // Checked again right before the write: the folder may have changed since the file was read.
        const std::optional<QString> target = confined_template_image_target(name);
        if (!target) throw outside_error(format_translation, name);
        QFile existing(*target);
        // A missing target fails to open and is written. Comparing sizes first avoids reading a
        // file whose length already differs.
        if (existing.open(QIODevice::ReadOnly) && existing.size() == bytes.size() && existing.readAll() == bytes)
            continue;
        // The read handle is closed before the target is replaced.
        existing.close();
        save_file_atomically(*target, bytes);
    }
}

}  // namespace envelorix
