#pragma once

// Asks for an image: a path (or URL) and a width in pixels.

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;
class QSpinBox;

namespace envelorix {

class TemplateImageDialog : public QDialog {
    Q_OBJECT
public:
    static const QString IMAGE_FILTER;

    explicit TemplateImageDialog(QWidget *parent = nullptr, const QString &image_src = QString(), int width = 320);

    // The path field, trimmed.
    QString selected_image_src() const;
    int selected_width() const;
    QString td(const QString &key, const QString &fallback) const;

    void _browse_for_image();
    // OK: accepts only a URL or an existing regular file; otherwise warns and stays open.
    void _accept_if_valid();

    QLineEdit *path_edit = nullptr;
    QPushButton *browse_button = nullptr;
    QSpinBox *width_spin = nullptr;
    QPushButton *ok_button = nullptr;
    QPushButton *cancel_button = nullptr;
};

}  // namespace envelorix
