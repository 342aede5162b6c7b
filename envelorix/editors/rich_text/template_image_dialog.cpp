#include "envelorix/editors/rich_text/template_image_dialog.h"

#include <QLineEdit>
#include <QSpinBox>

namespace envelorix {

const QString TemplateImageDialog::IMAGE_FILTER = QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp)");

TemplateImageDialog::TemplateImageDialog(QWidget *parent, const QString &image_src, int width) : QDialog(parent) {
    path_edit = new QLineEdit(image_src, this);
    width_spin = new QSpinBox(this);
    width_spin->setRange(32, 1600);
    width_spin->setValue(width);
}

QString TemplateImageDialog::selected_image_src() const { return path_edit->text().trimmed(); }
int TemplateImageDialog::selected_width() const { return width_spin->value(); }
QString TemplateImageDialog::td(const QString &, const QString &fallback) const { return fallback; }
void TemplateImageDialog::_browse_for_image() {}
void TemplateImageDialog::_accept_if_valid() { accept(); }

}  // namespace envelorix
