/*
 * Declares the About dialog; its text and icon helpers are public, so they can be called apart
 * from the constructor.
 */
#pragma once

#include <QDialog>
#include <QPixmap>
#include <optional>

namespace envelorix {

class AboutEnvelorixDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutEnvelorixDialog(QWidget *parent = nullptr);

    QString td(const QString &key, const QString &fallback) const;
    std::optional<QPixmap> _load_about_icon() const;
    QString _build_header_title_text() const;
    QString _secondary_text_color() const;
    QString _build_about_text() const;
};

}  // namespace envelorix
