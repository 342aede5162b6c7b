#pragma once

// Asks for an image: a path (or URL) and a width in pixels.

#include <QDialog>
#include <QString>
#include <optional>

class QLineEdit;
class QPushButton;
class QSpinBox;

namespace envelorix {

class TemplateImageDialog : public QDialog {
    Q_OBJECT
public:
    static const QString IMAGE_FILTER;

    // Without a width (a new image) the box shows 320 px until an image is chosen, then
    // that image's own width when it is smaller, unless the user set a width.
    explicit TemplateImageDialog(QWidget *parent = nullptr, const QString &image_src = QString(),
                                 std::optional<int> width = std::nullopt);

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

private:
    void _follow_image_width();

    bool _width_follows_image = false;
    bool _setting_width = false;
};

}  // namespace envelorix
