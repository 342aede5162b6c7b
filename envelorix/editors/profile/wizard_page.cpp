/*
 * Builds the shared frame of the wizard's pages and the option cards. Each page is a scroll area
 * whose content widget holds one vertical column; add_section appends group boxes to it, and the
 * free helpers add a spaced form to a section and rows with help buttons to a form. An option card
 * is a checkable push button whose text is its title and description on two lines. It restyles
 * itself from its parent's palette whenever its checked state or that palette changes, and paints
 * its own wrapped text so that its height can follow its width.
 */
#include "envelorix/editors/profile/wizard_page.h"

#include "envelorix/lang/translation.h"
#include "envelorix/widgets/help_widgets.h"

#include <QApplication>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QVBoxLayout>
#include <algorithm>

namespace envelorix {

// The content is held between 620 and 760 pixels wide; with a resizable widget and centred
// alignment, a wider viewport leaves space on both sides rather than stretching the column.
WizardPage::WizardPage(const QString &page_key, QWidget *parent) : QScrollArea(parent), key(page_key) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    auto *content = new QWidget(this);
    content->setMinimumWidth(620);
    content->setMaximumWidth(760);
    column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->setAlignment(Qt::AlignTop);
    setWidget(content);
}

// Passes this page, the key and the fallback to parent_td; the validator built in _rules also
// looks up its text through here.
QString WizardPage::td(const QString &text_key, const QString &fallback) const {
    return parent_td(this, text_key, fallback);
}

// The validator gets a null first argument and a lambda that captures this, so it must not outlive
// the page that made it.
MailProfileValidator WizardPage::_rules() const {
    return MailProfileValidator(nullptr, [this](const QString &text_key, const QString &fallback) {
        return td(text_key, fallback);
    });
}

// Global errors become the messages as they are; each field error is copied into the result's
// field map under its field name.
CheckResult check_result(const ValidationResult &result) {
    CheckResult out;
    out.messages = result.global_errors;
    for (const auto &[field, message] : result.field_errors) out.field_errors.set(field, message);
    return out;
}

// Without help text the group box's own title is used; with help text a title widget goes first in
// the box's layout, ahead of the description. The description is shown as plain text, so markup
// characters in a translation appear literally.
QVBoxLayout *WizardPage::add_section(const QString &section_title, const QString &section_description,
                                     const QString &help_text) {
    auto *box = new QGroupBox(widget());
    auto *layout = new QVBoxLayout(box);
    if (help_text.isEmpty()) box->setTitle(section_title);
    else layout->addWidget(new SectionTitleWithHelp(section_title, help_text, box));
    if (!section_description.isEmpty()) {
        auto *label = new QLabel(section_description, box);
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(label);
    }
    column->addWidget(box);
    return layout;
}

// The form is added as a nested layout after whatever the section already holds, such as its
// description, and non-fixed fields grow to the form's width.
QFormLayout *add_wizard_form(QVBoxLayout *section) {
    auto *form = new QFormLayout();
    form->setVerticalSpacing(12);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    section->addLayout(form);
    return form;
}

void add_help_row(QFormLayout *form, const QString &label, QWidget *field, const QString &help_text) {
    field->setAccessibleName(label);
    add_form_row_with_help(form, label, field, help_text);
}

namespace {

// The style sheet's padding and the widest border (a checked card's), on each side.
constexpr int kCardPadding = 14;
// Every size below adds 2 * (kCardPadding + kCardBorder) = 32 pixels to the text area, for padding
// and border on both sides.
constexpr int kCardBorder = 2;
// A card is never shorter than 84 pixels, however short its text is (see heightForWidth).
constexpr int kCardMinimumHeight = 84;
// The width a card asks for at most; the layout may give it more or less.
constexpr int kCardPreferredTextWidth = 300;
// The narrowest text area that minimumSizeHint allows, which gives 140 + 32 = 172 pixels of card
// width.
constexpr int kCardMinimumTextWidth = 140;
// The same flags are used to measure and to paint, so the measured height matches the painted
// text.
constexpr int kCardTextFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap;

}  // namespace

// The title and description are joined by a newline, and that single text is what the card
// measures and paints; the two parts separately become the accessible name and description. A
// fixed vertical policy with height-for-width lets the layout choose the height from the width it
// gives.
OptionCardButton::OptionCardButton(const QString &title, const QString &description, QWidget *parent)
    : QPushButton(title + QLatin1Char('\n') + description, parent) {
    setCheckable(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(title);
    setAccessibleDescription(description);
    connect(this, &QPushButton::toggled, this, [this] { _apply_style(); });
    _apply_style();
}

// Clamped to 1 so that a card narrower than 32 pixels still has a positive width to measure in;
// for example, a width of 20 gives -12, which is raised to 1.
int OptionCardButton::_text_width(int card_width) const {
    return std::max(1, card_width - 2 * (kCardPadding + kCardBorder));
}

// Measures the text wrapped to the text area inside a very tall rectangle, then adds padding and
// border. For example, text 40 pixels high needs 72, which is raised to the 84 minimum.
int OptionCardButton::heightForWidth(int width) const {
    const QRect text = fontMetrics().boundingRect(QRect(0, 0, _text_width(width), 100000), kCardTextFlags, this->text());
    return std::max(kCardMinimumHeight, text.height() + 2 * (kCardPadding + kCardBorder));
}

// The width is the unwrapped text width capped at 300, plus 32. For example, a natural width of
// 420 gives 332, and the height is whatever that width needs.
QSize OptionCardButton::sizeHint() const {
    const int natural = fontMetrics().boundingRect(QRect(0, 0, 100000, 100000), kCardTextFlags, text()).width();
    const int width = std::min(natural, kCardPreferredTextWidth) + 2 * (kCardPadding + kCardBorder);
    return QSize(width, heightForWidth(width));
}

// The narrowest card is 172 pixels wide, with the height its text needs at that width, so a layout
// can shrink the card this far without cutting text.
QSize OptionCardButton::minimumSizeHint() const {
    const int width = kCardMinimumTextWidth + 2 * (kCardPadding + kCardBorder);
    return QSize(width, heightForWidth(width));
}

void OptionCardButton::paintEvent(QPaintEvent *) {
    // The frame as the style sheet draws it, then the text wrapped inside its padding.
    QStylePainter painter(this);
    // The label in the style option is cleared, so the push button draws only its frame and
    // background and the text is not drawn twice.
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
    // The colours come from _apply_style, which stores them each time it runs, so the painted text
    // matches the style sheet.
    painter.setPen(isEnabled() ? _text_color : _disabled_text_color);
    painter.setFont(font());
    painter.drawText(rect().adjusted(kCardPadding + kCardBorder, kCardPadding + kCardBorder, -(kCardPadding + kCardBorder),
                                     -(kCardPadding + kCardBorder)),
                     kCardTextFlags, text());
}

// setChecked emits toggled only when the state changes, and toggled triggers a restyle; calling
// _apply_style here restyles even when the state stays the same.
void OptionCardButton::set_selected(bool selected) {
    setChecked(selected);
    _apply_style();
}

void OptionCardButton::changeEvent(QEvent *event) {
    QPushButton::changeEvent(event);
    // A palette change (light or dark theme) recolours the card.
    if (event->type() == QEvent::PaletteChange) _apply_style();
}

void OptionCardButton::_apply_style() {
    // The card's own palette carries its style sheet's colours; the surroundings' does not.
    const QPalette colors = parentWidget() ? parentWidget()->palette() : QApplication::palette();
    // Checked cards get a 2-pixel highlight border and window colours, while unchecked ones get a
    // 1-pixel mid-tone border and button colours; the 2 pixels match kCardBorder.
    const bool checked = isChecked();
    const QString border = checked ? QStringLiteral("2px solid %1").arg(colors.color(QPalette::Highlight).name())
                                   : QStringLiteral("1px solid %1").arg(colors.color(QPalette::Mid).name());
    const QColor background = colors.color(checked ? QPalette::Window : QPalette::Button);
    const QColor text = colors.color(checked ? QPalette::WindowText : QPalette::ButtonText);
    const QColor disabled_text = colors.color(QPalette::Disabled, QPalette::ButtonText);
    _text_color = text;
    _disabled_text_color = disabled_text;
    const QString style = QStringLiteral(
                              "QPushButton { text-align: left; padding: 14px; border: %1; border-radius: 8px; "
                              "font-weight: 600; background-color: %2; color: %3; }"
                              "QPushButton:disabled { color: %4; }")
                              .arg(border, background.name(), text.name(), disabled_text.name());
    // Setting the same sheet again would re-polish for nothing.
    if (styleSheet() != style) setStyleSheet(style);
}

}  // namespace envelorix
