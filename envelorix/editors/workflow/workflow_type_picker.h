#pragma once

// The category picker a new workflow passes through: four cards, one click chooses and closes.

#include <QDialog>
#include <QString>
#include <optional>
#include <vector>

class QPixmap;
class QPushButton;

namespace envelorix {

struct WorkflowCategoryCard {
    QString category;
    QString title_key;
    QString title;
    QString description_key;
    QString description;
    QString icon;
    QString color;
};

class WorkflowTypePickerDialog : public QDialog {
    Q_OBJECT
public:
    static const std::vector<WorkflowCategoryCard> &CARDS();
    // The category's SVG icon with "currentColor" in the card's colour, 34 px at 9, 9 of a
    // transparent 52 px square; a missing or unreadable file gives the empty square.
    static QPixmap tinted_icon(const QString &icon_name, const QString &color);

    explicit WorkflowTypePickerDialog(QWidget *parent = nullptr);
    // Selects the category and accepts, as a click on its card does.
    void choose(const QString &category);

    std::optional<QString> selected_category;
    std::vector<QPushButton *> cards;  // in the order of CARDS()
};

}  // namespace envelorix
