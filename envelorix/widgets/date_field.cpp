#include "envelorix/widgets/date_field.h"

#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>

#include <algorithm>

namespace envelorix {

DateField::DateField(const QDate &date, QWidget *parent) : QDateEdit(date, parent) {}

QSize DateField::sizeHint() const {
    const QSize spin_box = QDateEdit::sizeHint();
    if (!calendarPopup()) return spin_box;
    ensurePolished();
    // The widest date the display format writes: the last days of each month of a year
    // with four digits, and the ends of the range.
    int text = 0;
    for (int month = 1; month <= 12; ++month)
        text = std::max(text, fontMetrics().horizontalAdvance(textFromDateTime(QDateTime(QDate(2000, month, 28), QTime()))));
    for (const QDate &end : {minimumDate(), maximumDate()})
        text = std::max(text, fontMetrics().horizontalAdvance(textFromDateTime(QDateTime(end, QTime()))));
    // The line edit's own margins around the text and the caret after it.
    const int line_edit = text + 2 * 2 + 1;
    QStyleOptionComboBox option;
    option.initFrom(this);
    option.editable = true;
    option.frame = true;
    const QSize combo_box = style()->sizeFromContents(QStyle::CT_ComboBox, &option,
                                                      QSize(line_edit, lineEdit()->sizeHint().height()), this);
    return QSize(std::max(spin_box.width(), combo_box.width()), spin_box.height());
}

QSize DateField::minimumSizeHint() const {
    // A date cut short is misread: the field never gives up room for it.
    const QSize base = QDateEdit::minimumSizeHint();
    return QSize(std::max(base.width(), sizeHint().width()), base.height());
}

}  // namespace envelorix
