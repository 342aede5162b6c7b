#include "envelorix/widgets/help_widgets.h"

#include "envelorix/lang/translation.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/screen_fit.h"
#include "envelorix/widgets/wrapping_check_box.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace envelorix {

HelpPopupDialog::HelpPopupDialog(const QString &title, const QString &help_text, QWidget *parent) : QDialog(parent) {
    setWindowTitle(title);
    setModal(true);
    resize_within_screen(this, QSize(680, 460));
    auto *layout = new QVBoxLayout(this);
    text_view = new QPlainTextEdit(this);
    text_view->setReadOnly(true);
    text_view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_view->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_view->setPlainText(help_text.trimmed());
    text_view->setAccessibleName(title);
    layout->addWidget(text_view);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

HelpIconButton::HelpIconButton(const QString &help_text, const QString &title, QWidget *parent)
    : QToolButton(parent) {
    _help_text = help_text.trimmed();
    // Looked up after the parent is set, so the language current at construction answers.
    set_title(title.isEmpty() ? td(QStringLiteral("common.help"), QStringLiteral("Help")) : title);
    setText(QStringLiteral("?"));
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(18, 18);
    setToolTip(_help_text);
    connect(this, &QToolButton::clicked, this, &HelpIconButton::show_help_popup);
}

QString HelpIconButton::td(const QString &key, const QString &fallback) const { return parent_td(this, key, fallback); }

void HelpIconButton::set_title(const QString &title) {
    _title = title;
    QString field = title.trimmed();
    while (field.endsWith(QLatin1Char(':'))) field.chop(1);
    field = field.trimmed();
    const QString generic = td(QStringLiteral("common.help"), QStringLiteral("Help"));
    setAccessibleName(field.isEmpty() || field == generic
                          ? generic
                          : parent_format_translation(this, QStringLiteral("common.help_for"),
                                                      QStringLiteral("Help: {field}"),
                                                      {{QStringLiteral("field"), field}}));
}

void HelpIconButton::show_help_popup() {
    if (_help_text.isEmpty()) return;
    HelpPopupDialog dialog(_title, _help_text, window());
    dialog_service().exec(dialog);
}

namespace {

void build_label_row(QWidget *owner, const QString &text, const QString &help_text, bool always_button) {
    auto *layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // A long name wraps where the form is narrow rather than being cut or widening the window.
    auto *label = new WrappingLabel(text, owner);
    layout->addWidget(label);
    if (always_button || !help_text.trimmed().isEmpty()) layout->addWidget(new HelpIconButton(help_text, text, owner));
    layout->addStretch(1);
}

}  // namespace

FormLabelWithHelp::FormLabelWithHelp(const QString &label_text, const QString &help_text, QWidget *parent)
    : QWidget(parent) {
    build_label_row(this, label_text, help_text, true);
}

QSize FormLabelWithHelp::sizeHint() const {
    QSize hint = QWidget::sizeHint();
    // Before a layout gave it a width, and wherever the name fits on one line: one line.
    if (testAttribute(Qt::WA_Resized) && width() < hint.width()) hint.setHeight(std::max(hint.height(), heightForWidth(width())));
    return hint;
}

void FormLabelWithHelp::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    if (heightForWidth(event->size().width()) != heightForWidth(event->oldSize().width())) updateGeometry();
}

SectionTitleWithHelp::SectionTitleWithHelp(const QString &title_text, const QString &help_text, QWidget *parent)
    : QWidget(parent) {
    build_label_row(this, title_text, help_text, false);
}

void add_form_row_with_help(QFormLayout *form, const QString &label_text, QWidget *field, const QString &help_text) {
    form->addRow(new FormLabelWithHelp(label_text, help_text, form->parentWidget()), field);
    // Screen readers name the field (and the inputs of a composite field) by the row's label.
    QList<QWidget *> inputs{field};
    for (QWidget *child : field->findChildren<QWidget *>())
        if (qobject_cast<QLineEdit *>(child) || qobject_cast<QComboBox *>(child) || qobject_cast<QAbstractSpinBox *>(child) ||
            qobject_cast<QPlainTextEdit *>(child) || qobject_cast<QTextEdit *>(child))
            inputs << child;
    for (QWidget *input : inputs)
        if (input->accessibleName().isEmpty()) input->setAccessibleName(label_text);
}

}  // namespace envelorix
