#pragma once

// A date field with a calendar pop-up that always has room for its whole date. QDateEdit
// measures itself as a spin box but, with the pop-up, lays itself out as a combo box; in a
// style whose combo boxes take more room than its spin boxes (several dark desktop styles),
// the year was cut ("12/16/2").

#include <QDateEdit>

namespace envelorix {

class DateField : public QDateEdit {
    Q_OBJECT
public:
    explicit DateField(const QDate &date, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

}  // namespace envelorix
