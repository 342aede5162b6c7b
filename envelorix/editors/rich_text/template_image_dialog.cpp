#include "envelorix/editors/rich_text/template_image_dialog.h"

#include "envelorix/editors/rich_text/rich_editor_html.h"

#include "envelorix/core/utils.h"
#include "envelorix/lang/translation.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/file_dialogs.h"
#include "envelorix/widgets/screen_fit.h"
#include "envelorix/widgets/field_room.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

namespace envelorix {

const QString TemplateImageDialog::IMAGE_FILTER = QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp)");

namespace {

// The file a value names: a relative path lies under the data folder.
QFileInfo named_file(const QString &value) { return QFileInfo(resolve_template_image_path(local_image_source(value))); }

// A URL of another kind than a local file; a one-letter scheme is a drive letter.
bool is_remote_url(const QString &value) {
    const QUrl url(value, QUrl::StrictMode);
    return url.isValid() && url.scheme().size() > 1 && url.scheme() != QStringLiteral("file");
}

}  // namespace

namespace {

constexpr int kDefaultImageWidth = 320;

// The pixel width of the image file a value names; 0 when unknown. Only files named as
// images are opened: another file (the database among them) is never read here.
int natural_image_width(const QString &value) {
    const QFileInfo info = named_file(value);
    static const QStringList image_suffixes = {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                               QStringLiteral("gif"), QStringLiteral("webp")};
    const QString suffix = info.suffix().toLower();
    if (!image_suffixes.contains(suffix) || !info.isFile()) return 0;
    QImageReader reader(info.absoluteFilePath(), suffix == QStringLiteral("jpg") ? QByteArray("jpeg") : suffix.toLatin1());
    const QSize size = reader.size();
    return size.isValid() ? size.width() : 0;
}

}  // namespace

TemplateImageDialog::TemplateImageDialog(QWidget *parent, const QString &image_src, std::optional<int> width)
    : QDialog(parent), _width_follows_image(!width || *width <= 0) {
    setWindowTitle(td(QStringLiteral("template.insert_image"), QStringLiteral("Insert image")));
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    layout->addLayout(form);

    const QString path_label = td(QStringLiteral("template.image_path"), QStringLiteral("Image path"));
    path_edit = new QLineEdit(image_src, this);
    path_edit->setPlaceholderText(td(QStringLiteral("template.choose_image_file"), QStringLiteral("Choose an image file")));
    path_edit->setAccessibleName(path_label);
    browse_button = new QPushButton(td(QStringLiteral("common.browse"), QStringLiteral("Browse…")), this);
    auto *path_row = new QHBoxLayout;
    path_row->addWidget(path_edit, 1);
    path_row->addWidget(browse_button);
    form->addRow(path_label, path_row);

    const QString width_label = td(QStringLiteral("template.image_width"), QStringLiteral("Image width"));
    width_spin = new QSpinBox(this);
    keep_spin_box_whole(width_spin);
    width_spin->setRange(32, 1600);
    width_spin->setSuffix(QStringLiteral(" px"));
    width_spin->setValue(std::clamp(_width_follows_image ? kDefaultImageWidth : *width, 32, 1600));
    width_spin->setAccessibleName(width_label);
    form->addRow(width_label, width_spin);

    auto *buttons = new QDialogButtonBox(this);
    ok_button = buttons->addButton(td(QStringLiteral("common.ok"), QStringLiteral("OK")), QDialogButtonBox::AcceptRole);
    cancel_button =
        buttons->addButton(td(QStringLiteral("common.cancel"), QStringLiteral("Cancel")), QDialogButtonBox::RejectRole);
    ok_button->setDefault(true);
    layout->addWidget(buttons);

    connect(browse_button, &QPushButton::clicked, this, [this] { _browse_for_image(); });
    connect(ok_button, &QPushButton::clicked, this, [this] { _accept_if_valid(); });
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(path_edit, &QLineEdit::textChanged, this, [this] { _follow_image_width(); });
    connect(width_spin, &QSpinBox::valueChanged, this, [this] {
        if (!_setting_width) _width_follows_image = false;
    });
    resize_within_screen(this, QSize(560, sizeHint().height()));
}

// A small logo keeps its own size instead of being blown up to the default width.
void TemplateImageDialog::_follow_image_width() {
    if (!_width_follows_image) return;
    const int natural = natural_image_width(selected_image_src());
    _setting_width = true;
    width_spin->setValue(std::clamp(natural > 0 ? std::min(natural, kDefaultImageWidth) : kDefaultImageWidth, 32, 1600));
    _setting_width = false;
}

QString TemplateImageDialog::selected_image_src() const { return path_edit->text().trimmed(); }

int TemplateImageDialog::selected_width() const { return width_spin->value(); }

QString TemplateImageDialog::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

void TemplateImageDialog::_browse_for_image() {
    const QString value = selected_image_src();
    QString start;
    if (!value.isEmpty()) {
        const QFileInfo info = named_file(value);
        if (info.isFile()) start = info.absolutePath();
        else if (info.isDir()) start = info.absoluteFilePath();
    }
    const QString chosen = run_file_dialog(this, td(QStringLiteral("template.select_image"), QStringLiteral("Select image")),
                                           start, IMAGE_FILTER, FileDialogKind::OpenFile);
    if (!chosen.isEmpty()) path_edit->setText(QFileInfo(chosen).absoluteFilePath());
}

void TemplateImageDialog::_accept_if_valid() {
    const QString title = td(QStringLiteral("template.insert_image"), QStringLiteral("Insert image"));
    const QString value = selected_image_src();
    if (value.isEmpty()) {
        dialog_service().message(this, QMessageBox::Warning, title,
                                 td(QStringLiteral("template.select_image_before_insert"),
                                    QStringLiteral("Select an image path before inserting.")));
        return;
    }
    if (is_remote_url(value)) {
        accept();
        return;
    }
    // The store's own files are never read as an image: that would drop the store's locks.
    if (!named_file(value).isFile() || is_store_file(named_file(value).absoluteFilePath())) {
        dialog_service().message(this, QMessageBox::Warning, title,
                                 td(QStringLiteral("template.choose_existing_image_file"),
                                    QStringLiteral("Choose an existing image file.")));
        return;
    }
    // A typed "file:" URL goes on as the path it stands for, so the image is copied.
    path_edit->setText(local_image_source(value));
    accept();
}

}  // namespace envelorix
