/*
 * Shows a modal chooser of workflow types as large card buttons, two per row, built from the
 * static CARDS list. Each card carries an SVG icon recoloured for the window, a translated title
 * and a description. A click stores the card's category in selected_category and accepts, while
 * Cancel rejects and leaves selected_category unchanged. Callers read selected_category after the
 * dialog is accepted.
 */
#include "envelorix/editors/workflow/workflow_type_picker.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/utils.h"
#include "envelorix/lang/translation.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/ui_style.h"
#include "envelorix/widgets/screen_fit.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace envelorix {

namespace {

// The accent grey is the border of every card and also its hover and pressed background.
const QString CARD_ACCENT = QStringLiteral("#f5f5f5");
const QString CARD_BACKGROUND = QStringLiteral("transparent");

}  // namespace

// Built once on the first call and shared by every dialog; the order of the entries sets each
// card's grid position.
const std::vector<WorkflowCategoryCard> &WorkflowTypePickerDialog::CARDS() {
    static const std::vector<WorkflowCategoryCard> cards = {
        {CATEGORY_SEND_FOLDER, QStringLiteral("workflow.category_send_folder"), QStringLiteral("Send from Folder"),
         QStringLiteral("workflow.category_send_folder_help"),
         QStringLiteral("Watch a folder, match files, and send them out automatically."), QStringLiteral("folder-send"),
         QStringLiteral("#8a1f18")},
        {CATEGORY_RESPOND_EMAIL, QStringLiteral("workflow.category_respond_email"), QStringLiteral("Respond to Emails"),
         QStringLiteral("workflow.category_respond_email_help"),
         QStringLiteral("Watch incoming mail, match messages, and send replies or follow-ups."), QStringLiteral("respond"),
         QStringLiteral("#165996")},
        {CATEGORY_SCHEDULE, QStringLiteral("workflow.category_schedule"), QStringLiteral("Send on Schedule"),
         QStringLiteral("workflow.category_schedule_help"),
         QStringLiteral("Run on an interval or schedule and send prepared mail automatically."), QStringLiteral("schedule"),
         QStringLiteral("#0d6b65")},
        {CATEGORY_BACKUP_ARCHIVE, QStringLiteral("workflow.category_backup_archive"), QStringLiteral("Backup & Archive"),
         QStringLiteral("workflow.category_backup_archive_help"),
         QStringLiteral("Back up folders on a schedule and optionally send a summary email."), QStringLiteral("archive"),
         QStringLiteral("#7a4b12")},
    };
    return cards;
}

// Draws onto a 52 by 52 transparent pixmap; an unreadable file or an invalid SVG returns it blank,
// so the card still shows, only without an icon.
QPixmap WorkflowTypePickerDialog::tinted_icon(const QString &icon_name, const QString &color) {
    QPixmap picture(52, 52);
    picture.fill(Qt::transparent);
    QFile file(resolve_ui_icon_path(icon_name));
    if (!file.open(QIODevice::ReadOnly)) return picture;
    QString svg = QString::fromUtf8(file.readAll());
    // Replacing the text currentColor paints every part that uses it in the given colour.
    svg.replace(QStringLiteral("currentColor"), color);
    QSvgRenderer renderer(svg.toUtf8());
    if (!renderer.isValid()) return picture;
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 34 pixel square at offset 9 leaves 9 pixels on each side, since 9 + 34 + 9 = 52, which
    // centres the icon.
    renderer.render(&painter, QRectF(9, 9, 34, 34));
    return picture;
}

WorkflowTypePickerDialog::WorkflowTypePickerDialog(QWidget *parent) : QDialog(parent) {
    setModal(true);
    resize_within_screen(this, QSize(900, 620));
    const QString title = parent_td(this, QStringLiteral("workflow.window_title"), QStringLiteral("Workflow Wizard"));
    setWindowTitle(title);
    auto *layout = new QVBoxLayout(this);

    auto *header = new QHBoxLayout();
    auto *title_label = new QLabel(title, this);
    title_label->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    auto *help = new HelpIconButton(
        parent_td(this, QStringLiteral("workflow.type_picker_help"),
                  QStringLiteral("Choose the workflow type first. The next dialog opens a focused wizard for that workflow only.")),
        title, this);
    // Stretches on both sides centre the title and its help button.
    header->addStretch(1);
    header->addWidget(title_label);
    header->addWidget(help);
    header->addStretch(1);
    layout->addLayout(header);

    auto *grid = new QGridLayout();
    grid->setContentsMargins(20, 16, 20, 8);
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(18);
    int position = 0;
    for (const WorkflowCategoryCard &card : CARDS()) {
        auto *button = new QPushButton(this);
        button->setMinimumSize(360, 200);
        button->setCursor(Qt::PointingHandCursor);
        // %1 is the accent for the border and for the hover and pressed fill, %2 the resting
        // background, and %3 the card colour the border takes on hover.
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: 1px solid %1; border-radius: 14px; "
                                             "background: %2; padding: 18px; } "
                                             "QPushButton:hover { border-color: %3; background: %1; } "
                                             "QPushButton:pressed { background: %1; }")
                                  .arg(CARD_ACCENT, CARD_BACKGROUND, card.color));
        const QString card_title = parent_td(this, card.title_key, card.title);
        const QString card_description = parent_td(this, card.description_key, card.description);
        button->setAccessibleName(card_title);
        button->setAccessibleDescription(card_description);
        auto *inner = new QVBoxLayout(button);
        inner->setContentsMargins(18, 18, 18, 18);
        inner->setSpacing(10);
        auto *icon = new QLabel(button);
        // The card colours are dark hues meant for a light window; a dark one takes them lighter.
        const QString shown_color = readable_text_color(card.color, palette()).name();
        icon->setPixmap(tinted_icon(card.icon, shown_color));
        icon->setAlignment(Qt::AlignCenter);
        // The labels let mouse events through, so a click anywhere on the card reaches the button.
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *name = new QLabel(card_title, button);
        name->setAlignment(Qt::AlignCenter);
        name->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 700; color: %1;").arg(shown_color));
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *description = new QLabel(card_description, button);
        description->setWordWrap(true);
        description->setAlignment(Qt::AlignCenter);
        // The grey of the description is meant for a light window; a dark one takes its own secondary colour.
        description->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;")
                                       .arg(is_dark_palette(palette()) ? secondary_text_color(palette()) : QStringLiteral("#5a5a5a")));
        description->setAttribute(Qt::WA_TransparentForMouseEvents);
        inner->addStretch(1);
        inner->addWidget(icon);
        inner->addWidget(name);
        inner->addWidget(description);
        inner->addStretch(1);
        // The category is copied so the lambda holds its own string.
        const QString category = card.category;
        connect(button, &QPushButton::clicked, this, [this, category] { choose(category); });
        // Cards fill rows left to right, so positions 0 to 3 land at (0,0), (0,1), (1,0) and
        // (1,1).
        grid->addWidget(button, position / 2, position % 2);
        cards.push_back(button);
        ++position;
    }
    layout->addLayout(grid, 1);

    auto *buttons = new QDialogButtonBox(this);
    // Only Cancel is offered; acceptance comes from a card through choose.
    buttons->addButton(parent_td(this, QStringLiteral("common.cancel"), QStringLiteral("Cancel")), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void WorkflowTypePickerDialog::choose(const QString &category) {
    // The category is set before accept, so it is already in place when the dialog closes.
    selected_category = category;
    accept();
}

}  // namespace envelorix
