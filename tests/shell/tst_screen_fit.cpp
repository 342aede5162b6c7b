// Every window and dialog on a 1366×768 screen, with the normal font and with a font a
// quarter larger, in English and German; and under Fusion and under a second style (Adwaita
// where it is installed), with an 11 pt font and on the same screen set to a logical DPI of
// 120 (a desktop's 1.25× text scale: everything a quarter larger), in all eight languages: each
// opens inside the screen's free area, its buttons on screen, and the texts that used to be
// cut keep their room. Every button and radio button is as wide as its text asks or wraps it,
// every spin box shows its widest value beside its buttons, and each name or pattern field
// shows a typical value of its kind whole, whatever font the machine has.

#include "envelorix/core/constants.h"
#include "envelorix/core/utils.h"
#include "envelorix/editors/address_book/address_book_wizard_dialog.h"
#include "envelorix/editors/profile/mail_profile_wizard.h"
#include "envelorix/editors/profile/profile_pages.h"
#include "envelorix/editors/profile/wizard_page.h"
#include "envelorix/editors/rich_text/template_image_dialog.h"
#include "envelorix/editors/template/mail_template_wizard_dialog.h"
#include "envelorix/editors/workflow/backup_pages.h"
#include "envelorix/editors/workflow/backup_workflow_dialog.h"
#include "envelorix/editors/workflow/respond_pages.h"
#include "envelorix/editors/workflow/respond_workflow_dialog.h"
#include "envelorix/editors/workflow/schedule_workflow_dialog.h"
#include "envelorix/editors/workflow/send_folder_pages.h"
#include "envelorix/editors/workflow/send_folder_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_basics_page.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/editors/workflow/workflow_mail_setup_page.h"
#include "envelorix/editors/workflow/workflow_type_picker.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/pages/about_dialog.h"
#include "envelorix/shell/pages/dashboard_page.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/history_table.h"
#include "envelorix/shell/template_preview_dialog.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/elided_text.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/wrapping_check_box.h"
#include "tests/support/mail_service_options.h"
#include "tests/editors/workflow_editor_fixture.h"
#include "tests/shell/screen_samples.h"
#include "tests/shell/window_pages.h"
#include "tests/support/temp_data_dir.h"

#include <QAccessible>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QLineEdit>
#include <QAbstractSpinBox>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDateEdit>
#include <QHelpEvent>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStyleOptionSpinBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QCheckBox>
#include <QStyle>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QToolTip>
#include <string_view>
#include <vector>

using namespace envelorix;
using namespace envelorix::test;

namespace {

const QSize kScreen(1366, 768);

// The screen's logical DPI for this run of the program, and whether it runs its rows under
// the second style instead of Fusion (see main).
int g_logical_dpi = 96;
bool g_second_style = false;

// Where `widget` falls short: outside the screen's free area, or a button that is not
// wholly inside it (buttons inside scrolled content are reached by scrolling).
QStringList faults(QWidget &widget, const QString &name) {
    QStringList found;
    widget.show();
    // A layout that changes a widget's size hint is redone on the next turn of the event
    // loop, each nested layout one turn after the other: a few turns, as a user's window has.
    for (int turn = 0; turn < 8; ++turn) QCoreApplication::processEvents();
    const QRect free = widget.screen()->availableGeometry();
    const QRect frame = widget.frameGeometry();
    if (frame.width() > free.width() || frame.height() > free.height())
        found << QStringLiteral("%1: %2×%3 does not fit %4×%5")
                     .arg(name)
                     .arg(frame.width())
                     .arg(frame.height())
                     .arg(free.width())
                     .arg(free.height());
    for (QAbstractButton *button : widget.findChildren<QAbstractButton *>()) {
        if (!button->isVisibleTo(&widget)) continue;
        bool scrolled = false;
        for (QWidget *up = button->parentWidget(); up && up != &widget; up = up->parentWidget())
            scrolled = scrolled || qobject_cast<QAbstractScrollArea *>(up);
        if (scrolled) continue;
        const QRect rect(button->mapTo(&widget, QPoint(0, 0)), button->size());
        if (!widget.rect().contains(rect))
            found << QStringLiteral("%1: button '%2' is cut").arg(name, button->text().isEmpty() ? button->toolTip() : button->text());
    }
    // A wrapping label has the height of its text at its width.
    for (QLabel *label : widget.findChildren<QLabel *>()) {
        if (!label->isVisibleTo(&widget) || !label->wordWrap() || label->text().isEmpty()) continue;
        if (label->height() < label->heightForWidth(label->width()))
            found << QStringLiteral("%1: wrapped label '%2' is cut (%3×%4 px for %5 px)")
                         .arg(name, label->text())
                         .arg(label->width())
                         .arg(label->height())
                         .arg(label->heightForWidth(label->width()));
    }
    // A one-line label (a badge) shows its whole text.
    for (QLabel *label : widget.findChildren<QLabel *>()) {
        if (!label->isVisibleTo(&widget) || label->wordWrap() || label->textFormat() == Qt::RichText) continue;
        if (label->text().isEmpty() || label->width() >= label->sizeHint().width()) continue;
        // A label made to cut its text (a record's name) ends it in "…" and tells it whole.
        if (const auto *elided = qobject_cast<ElidedLabel *>(label);
            elided && elided->text().endsWith(QChar(0x2026)) && elided->toolTip() == elided->full_text())
            continue;
        found << QStringLiteral("%1: label '%2' gets %3 px of %4 px")
                     .arg(name, label->text())
                     .arg(label->width())
                     .arg(label->sizeHint().width());
    }
    // A check box shows its whole text, on one line or wrapped.
    for (QCheckBox *box : widget.findChildren<QCheckBox *>()) {
        if (!box->isVisibleTo(&widget) || box->text().isEmpty()) continue;
        const auto *wrapping = qobject_cast<WrappingCheckBox *>(box);
        const bool whole = wrapping ? box->height() >= wrapping->heightForWidth(box->width())
                                    : box->width() >= box->sizeHint().width();
        if (!whole)
            found << QStringLiteral("%1: check box '%2' is cut (%3×%4 px)")
                         .arg(name, box->text())
                         .arg(box->width())
                         .arg(box->height());
    }
    // Every input a user fills in is named for screen readers by its label (a buddy or a name
    // of its own), as the accessibility interface reports it.
    for (QWidget *input : widget.findChildren<QWidget *>()) {
        const bool fills = qobject_cast<QLineEdit *>(input) || qobject_cast<QComboBox *>(input) ||
                           qobject_cast<QAbstractSpinBox *>(input) || qobject_cast<QPlainTextEdit *>(input) ||
                           qobject_cast<QTextEdit *>(input);
        if (!fills || !input->isVisibleTo(&widget)) continue;
        if (qobject_cast<QComboBox *>(input->parentWidget()) || qobject_cast<QAbstractSpinBox *>(input->parentWidget()))
            continue;
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(input);
        if (!face || face->text(QAccessible::Name).trimmed().isEmpty())
            found << QStringLiteral("%1: %2 '%3' has no accessible name")
                         .arg(name, QString::fromLatin1(input->metaObject()->className()), input->objectName());
    }
    // Option cards hold their whole wrapped text.
    for (OptionCardButton *card : widget.findChildren<OptionCardButton *>()) {
        if (card->isVisibleTo(&widget) && card->height() < card->heightForWidth(card->width()))
            found << QStringLiteral("%1: card '%2' is cut").arg(name, card->accessibleName());
    }
    // Every other button and radio button with a text is as wide as its text asks, or wraps it
    // and is as tall as the wrapped text needs.
    for (QAbstractButton *button : widget.findChildren<QAbstractButton *>()) {
        // A button of a fixed size (the help buttons' "?") is drawn for that size.
        if (!button->isVisibleTo(&widget) || button->text().isEmpty() || qobject_cast<QCheckBox *>(button) ||
            qobject_cast<OptionCardButton *>(button) || button->minimumSize() == button->maximumSize())
            continue;
        const auto *wrapping = qobject_cast<WrappingRadioButton *>(button);
        const bool whole = wrapping ? button->height() >= wrapping->heightForWidth(button->width())
                                    : button->width() >= button->sizeHint().width();
        if (!whole)
            found << QStringLiteral("%1: button '%2' is cut (%3×%4 px for %5×%6 px)")
                         .arg(name, button->text())
                         .arg(button->width())
                         .arg(button->height())
                         .arg(button->sizeHint().width())
                         .arg(button->sizeHint().height());
    }
    // A spin box shows its widest value whole, with its buttons beside it.
    for (QAbstractSpinBox *spin : widget.findChildren<QAbstractSpinBox *>()) {
        if (!spin->isVisibleTo(&widget)) continue;
        const QLineEdit *edit = spin->findChild<QLineEdit *>();
        QString widest = spin->text();
        if (const auto *numbers = qobject_cast<QSpinBox *>(spin))
            for (const int value : {numbers->minimum(), numbers->maximum()})
                if (const QString text = numbers->prefix() + numbers->locale().toString(value) + numbers->suffix();
                    edit->fontMetrics().horizontalAdvance(text) > edit->fontMetrics().horizontalAdvance(widest))
                    widest = text;
        const int needed = edit->fontMetrics().horizontalAdvance(widest) + 4;
        QStyleOptionSpinBox option;
        option.initFrom(spin);
        option.rect = spin->rect();
        option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown | QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField;
        option.buttonSymbols = spin->buttonSymbols();
        option.frame = spin->hasFrame();
        const QRect field = spin->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, spin);
        const QRect up = spin->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, spin);
        const QRect down = spin->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxDown, spin);
        const bool buttons = spin->buttonSymbols() == QAbstractSpinBox::NoButtons ||
                             (spin->rect().contains(up) && spin->rect().contains(down) && !up.intersects(field) &&
                              !down.intersects(field) && up.width() > 0 && down.width() > 0);
        if (edit->width() < needed || field.width() < needed || !buttons || spin->width() < spin->sizeHint().width())
            found << QStringLiteral("%1: spin box '%2' gets %3 px (its field %4 px) for '%5' (%6 px) and its buttons")
                         .arg(name, spin->accessibleName())
                         .arg(spin->width())
                         .arg(field.width())
                         .arg(widest)
                         .arg(needed);
    }
    return found;
}

// The width a line edit has for its text: inside its frame and margins, less the 2 px it keeps
// on each side of its text.
int text_room(const QLineEdit *edit) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
    const QMargins margins = edit->textMargins();
    return edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit).width() - margins.left() -
           margins.right() - 4;
}

// A field that shows a typical value of its kind in full: a record's name or a pattern, as a
// user types them.
struct TypicalValue {
    const QLineEdit *edit;
    QString value;
};

const QString kTypicalName = QStringLiteral("Monthly customer invoices");

QStringList typical_value_faults(QWidget &widget, const std::vector<TypicalValue> &fields, const QString &name) {
    QStringList found;
    for (const TypicalValue &field : fields) {
        if (!field.edit || !field.edit->isVisibleTo(&widget)) continue;
        const int room = text_room(field.edit);
        const int needed = field.edit->fontMetrics().horizontalAdvance(field.value);
        if (needed > room)
            found << QStringLiteral("%1: field '%2' shows %3 px of '%4' (%5 px)")
                         .arg(name, field.edit->accessibleName())
                         .arg(room)
                         .arg(field.value)
                         .arg(needed);
    }
    return found;
}

// The name and pattern fields of a workflow editor.
std::vector<TypicalValue> workflow_typical_values(const BaseWorkflowWizardDialog &editor) {
    std::vector<TypicalValue> fields = {{editor.basics->name_edit, kTypicalName}};
    if (editor.mail_page && editor.mail_page->related_pattern_edit)
        fields.push_back({editor.mail_page->related_pattern_edit->edit, QStringLiteral("{customer_id}_*.pdf")});
    if (const auto *send = qobject_cast<const SendFolderWorkflowDialog *>(&editor))
        fields.push_back({send->source_page->filename_pattern_edit->edit, QStringLiteral("invoice_{customer_id}.pdf")});
    if (const auto *backup = qobject_cast<const BackupArchiveWorkflowDialog *>(&editor))
        fields.push_back({backup->actions_page->output_name_template_edit->edit, QStringLiteral("archive_{yyyy}_{mm}_{dd}")});
    return fields;
}

// Every fault on a line of its own in the log as well: a failure's message is cut short.
QString logged(const QStringList &found) {
    for (const QString &fault : found) qWarning().noquote() << fault;
    return found.join(QLatin1Char('\n'));
}

// Pages whose content is wider than their scroll area: read only by scrolling sideways.
QStringList sideways_faults(QWidget &widget, const QString &name) {
    QStringList found;
    for (QScrollArea *area : widget.findChildren<QScrollArea *>()) {
        if (!area->isVisibleTo(&widget) || area->horizontalScrollBar()->maximum() == 0) continue;
        found << QStringLiteral("%1: a page scrolls %2 px sideways").arg(name).arg(area->horizontalScrollBar()->maximum());
    }
    return found;
}

// Choice lists that cut their current entry without "…" and a tooltip with the whole entry.
QStringList combo_faults(QWidget &widget, const QString &name) {
    QStringList found;
    for (QComboBox *combo : widget.findChildren<QComboBox *>()) {
        if (!combo->isVisibleTo(&widget) || combo->isEditable() || combo->currentText().isEmpty()) continue;
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.rect = combo->rect();
        const int room = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo).width();
        const int needed = combo->fontMetrics().horizontalAdvance(combo->currentText()) + 2;
        if (needed <= room) continue;
        // What the pointer resting on the box shows.
        QHelpEvent hover(QEvent::ToolTip, QPoint(1, 1), combo->mapToGlobal(QPoint(1, 1)));
        QCoreApplication::sendEvent(combo, &hover);
        QToolTip::hideText();
        if (!qobject_cast<ElidingComboBox *>(combo) || combo->toolTip() != combo->currentText())
            found << QStringLiteral("%1: choice '%2' gets %3 px of %4 px, cut without a tooltip")
                         .arg(name, combo->currentText())
                         .arg(room)
                         .arg(needed);
    }
    return found;
}

// Each page of a stack in turn.
QStringList page_faults(QWidget &widget, QStackedWidget *stack, const QString &name,
                        const std::vector<TypicalValue> &fields = {}) {
    QStringList found;
    for (int page = 0; page < stack->count(); ++page) {
        stack->setCurrentIndex(page);
        found << faults(widget, QStringLiteral("%1 page %2").arg(name).arg(page + 1));
        found << sideways_faults(widget, QStringLiteral("%1 page %2").arg(name).arg(page + 1));
        found << combo_faults(widget, QStringLiteral("%1 page %2").arg(name).arg(page + 1));
        found << typical_value_faults(widget, fields, QStringLiteral("%1 page %2").arg(name).arg(page + 1));
    }
    return found;
}

// Where a history table hides text: a cell narrower than its text without the whole text in
// its tooltip, columns out of reach (read only by scrolling sideways), or a cut text while
// another column keeps room its texts do not need (the summary, the last column, may take
// what is left over).
QStringList column_faults(QTableWidget *table, const QString &name) {
    QStringList found;
    const int last = table->columnCount() - 1;
    const int margin = 2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1);
    bool cut = false;
    bool spare = false;
    QStringList found_spare;
    bool cut_before_summary = false;
    for (int column = 0; column <= last; ++column) {
        // What the column's cells ask of the view (its style's padding around each text
        // included), and its header.
        int widest = std::max(table->horizontalHeader()->sectionSizeHint(column),
                              static_cast<QAbstractItemView *>(table)->sizeHintForColumn(column));
        for (int row = 0; row < table->rowCount(); ++row) {
            const QTableWidgetItem *item = table->item(row, column);
            if (!item || item->text().isEmpty() || table->columnSpan(row, column) > 1) continue;
            const int needed = QFontMetrics(item->font()).horizontalAdvance(item->text()) + margin;
            widest = std::max(widest, needed);
            if (table->columnWidth(column) >= needed) continue;
            cut = true;
            if (!item->toolTip().startsWith(item->text()))
                found << QStringLiteral("%1: '%2' gets %3 px of %4 px and has no tooltip")
                             .arg(name, item->text())
                             .arg(table->columnWidth(column))
                             .arg(needed);
        }
        const int minimum = table->horizontalHeader()->minimumSectionSize();
        // A few pixels over the text are the view's own margins. The summary's room beyond its
        // text is spare only while a column before it cuts a text.
        if (column == last && cut_before_summary && table->columnWidth(column) > std::max(widest, minimum) + 8)
            found << QStringLiteral("%1: the summary keeps room that cut columns need").arg(name);
        if (column < last && cut) cut_before_summary = true;
        if (column < last && table->columnWidth(column) > std::max(widest, minimum) + 8) {
            spare = true;
            found_spare << QStringLiteral("column %1: %2 px for %3 px").arg(column).arg(table->columnWidth(column)).arg(widest);
        }
    }
    if (cut && spare)
        found << QStringLiteral("%1: a text is cut while columns have room to spare: %2").arg(name, found_spare.join(", "));
    if (table->horizontalHeader()->length() > table->viewport()->width())
        found << QStringLiteral("%1: %2 px of the columns stay out of reach")
                     .arg(name)
                     .arg(table->horizontalHeader()->length() - table->viewport()->width());
    return found;
}

// Where a record list cuts an entry: rows that need sideways scrolling, or a row shorter
// than its text wrapped to the row's width.
QStringList list_faults(QListWidget *list, const QString &name) {
    QStringList found;
    if (list->horizontalScrollBar()->maximum() > 0)
        found << QStringLiteral("%1: the list scrolls %2 px sideways").arg(name).arg(list->horizontalScrollBar()->maximum());
    for (int row = 0; row < list->count(); ++row) {
        const QListWidgetItem *item = list->item(row);
        const QRect rect = list->visualItemRect(item);
        const QRect text = list->fontMetrics().boundingRect(QRect(0, 0, rect.width(), 100000), Qt::TextWordWrap, item->text());
        if (text.width() > rect.width() || text.height() > rect.height())
            found << QStringLiteral("%1: '%2' needs %3×%4 px and has %5×%6 px")
                         .arg(name, item->text())
                         .arg(text.width())
                         .arg(text.height())
                         .arg(rect.width())
                         .arg(rect.height());
    }
    return found;
}

// A line edit whose placeholder is cut: the width its text needs against the room inside its frame.
QStringList placeholder_faults(QLineEdit *edit, const QString &name) {
    const int room = text_room(edit);
    const int needed = edit->fontMetrics().horizontalAdvance(edit->placeholderText());
    if (needed <= room) return {};
    return {QStringLiteral("%1: placeholder '%2' needs %3 px and has %4 px").arg(name, edit->placeholderText()).arg(needed).arg(room)};
}

// The editors' choice lists with names of 100 characters, and a long folder without blanks.
WorkflowEditorInputs long_named_inputs() {
    WorkflowEditorInputs in = sample_inputs();
    for (auto &[id, name] : in.smtp_choices) name = long_name(QStringLiteral("Outgoing mail ") + name);
    for (auto &[id, name] : in.imap_choices) name = long_name(QStringLiteral("Incoming mail ") + name);
    for (auto &[id, name] : in.mail_template_choices) name = long_name(QStringLiteral("Template ") + name);
    for (auto &[id, name] : in.address_book_choices) name = long_name(QStringLiteral("Book ") + name);
    in.imap_folder_scanner = [](qint64, QObject *, FolderScanDone done) {
        done(FolderScan{{QStringLiteral("INBOX"), long_name(QStringLiteral("INBOX/Projects")),
                         QStringLiteral("Archive/") + QString(100, QLatin1Char('f'))},
                        std::nullopt});
    };
    return in;
}

Workflow stored_workflow(const QString &category) {
    Workflow workflow;
    workflow.id = 1;
    workflow.name = QStringLiteral("Invoices");
    workflow.category = category;
    workflow.smtp_account_id = 1;
    workflow.imap_account_id = 5;
    workflow.config = default_workflow_config(category);
    return workflow;
}

// A style whose combo boxes keep more room around their text than its spin boxes, as several
// desktop styles (and their dark variants) do.
class RoomyComboStyle : public QProxyStyle {
public:
    RoomyComboStyle() : QProxyStyle(QStringLiteral("Fusion")) {}
    static constexpr int kExtra = 24;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override {
        QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
        if (type == CT_ComboBox) result.rwidth() += kExtra;
        return result;
    }
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sub,
                         const QWidget *widget) const override {
        QRect rect = QProxyStyle::subControlRect(control, option, sub, widget);
        if (control == CC_ComboBox && sub == SC_ComboBoxEditField) rect.setRight(rect.right() - kExtra);
        return rect;
    }
};

// A widget style other than the one the tests run under (Fusion): Adwaita where adwaita-qt6
// is installed, as GNOME desktops give it, else the Windows style.
QString second_style() {
    for (const QString &key : QStyleFactory::keys())
        if (key.compare(QLatin1String("adwaita"), Qt::CaseInsensitive) == 0) return key;
    return QStringLiteral("Windows");
}

// One row's font, widget style and interface language on a fresh data folder; font and
// style are put back after. The row's "points", when not 0, sets the font's size whatever
// its family (the default sans font differs between machines); "style", when set, the style.
struct RowSetUp {
    const QFont original = QApplication::font();
    const QString original_style = QApplication::style()->name();
    ScriptedDialogs dialogs;
    TempDataDir data;
    RowSetUp(const QString &language, double font_scale) {
        const double points = *static_cast<double *>(QTest::qData("points", qMetaTypeId<double>()));
        const QString style = *static_cast<QString *>(QTest::qData("style", qMetaTypeId<QString>()));
        if (!style.isEmpty()) QApplication::setStyle(style);
        QFont font = original;
        font.setPointSizeF(points > 0 ? points : original.pointSizeF() * font_scale);
        QApplication::setFont(font);
        AppSettings settings;
        settings.ui_language = language;
        save_settings(settings_path(), settings);
    }
    ~RowSetUp() {
        QApplication::setFont(original);
        QApplication::setStyle(original_style);
    }
};

// The editors and dialogs the window opens, each with its pages and its name and pattern fields.
QStringList dialog_faults(EnvelorixApp &window) {
    QStringList found;
    {
        MailTemplateWizardDialog wizard(std::nullopt, {}, {}, {}, &window);
        found << page_faults(wizard, wizard.pages, QStringLiteral("template wizard"),
                             {{wizard.name_edit, kTypicalName}});
        found << placeholder_faults(wizard.fallback_edit, QStringLiteral("template wizard, fallback"));
    }
    {
        // A template bound to a book: the preview names the book and its first row.
        AddressBook book;
        book.id = 20;
        book.name = QStringLiteral("Customers");
        book.columns_json = QStringLiteral(R"(["customer_id", "email", "FirstName"])");
        book.entries_json = QStringLiteral(R"([{"customer_id": "C-100", "email": "ann@example.test", "FirstName": "Ann"}])");
        MailTemplate bound;
        bound.id = 10;
        bound.name = QStringLiteral("Invoice");
        bound.is_default_language = true;
        bound.subject_template = QStringLiteral("Your invoice {customer_id}");
        bound.body_html = QStringLiteral("<p>Dear {FirstName},</p>");
        bound.address_book_id = book.id;
        MailTemplateWizardDialog wizard(bound, {book}, {bound}, {}, &window);
        found << page_faults(wizard, wizard.pages, QStringLiteral("template wizard, bound to a book"));
    }
    {
        AddressBookWizardDialog editor(std::nullopt, {}, &window);
        found << faults(editor, QStringLiteral("address book editor"));
        found << typical_value_faults(editor, {{editor.name_edit, kTypicalName}}, QStringLiteral("address book editor"));
    }
    {
        WorkflowTypePickerDialog picker(&window);
        found << faults(picker, QStringLiteral("workflow picker"));
    }
    const WorkflowEditorInputs inputs = sample_inputs();
    {
        SendFolderWorkflowDialog editor(stored_workflow(CATEGORY_SEND_FOLDER), inputs, &window);
        found << page_faults(editor, editor.page_stack, QStringLiteral("send from folder editor"), workflow_typical_values(editor));
    }
    {
        RespondEmailWorkflowDialog editor(stored_workflow(CATEGORY_RESPOND_EMAIL), inputs, &window);
        found << page_faults(editor, editor.page_stack, QStringLiteral("respond editor"), workflow_typical_values(editor));
    }
    {
        ScheduleWorkflowDialog editor(stored_workflow(CATEGORY_SCHEDULE), inputs, &window);
        found << page_faults(editor, editor.page_stack, QStringLiteral("schedule editor"), workflow_typical_values(editor));
    }
    {
        BackupArchiveWorkflowDialog editor(stored_workflow(CATEGORY_BACKUP_ARCHIVE), inputs, &window);
        found << page_faults(editor, editor.page_stack, QStringLiteral("backup editor"), workflow_typical_values(editor));
    }
    {
        MailTemplate variant;
        variant.name = QStringLiteral("Invoice");
        variant.body_html = QStringLiteral("<p>Dear customer,</p>");
        TemplatePreviewDialog preview(variant.name, {variant}, variant, Json::object(),
                                      *window.services().mail_template_service, &window);
        found << faults(preview, QStringLiteral("template preview"));
    }
    {
        HistoryDetailsDialog details(QStringLiteral("Sent 3 emails"), &window);
        found << faults(details, QStringLiteral("history details"));
    }
    {
        AboutEnvelorixDialog about(&window);
        found << faults(about, QStringLiteral("about"));
    }
    {
        HelpPopupDialog help(QStringLiteral("Help"), QStringLiteral("Some help"), &window);
        found << faults(help, QStringLiteral("help"));
    }
    {
        TemplateImageDialog image(&window);
        found << faults(image, QStringLiteral("image dialog"));
    }
    return found;
}

}  // namespace

class ScreenFitTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), kScreen * 96.0 / g_logical_dpi);
    }

    void every_window_fits_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<double>("font_scale");
        QTest::addColumn<double>("points");  // the font's size in points; 0: the scale decides
        QTest::addColumn<QString>("style");  // empty: the style the tests run under
        const char *const languages[] = {"en", "de", "es", "fr", "it", "pl", "pt", "ru"};
        // Every language under Fusion, or under a second style in a run of its own.
        const QString style = g_second_style ? second_style() : QStringLiteral("Fusion");
        if (g_logical_dpi != 96) {
            for (const char *language : languages)
                QTest::newRow(QByteArray(language)
                                  .append(", logical DPI ")
                                  .append(QByteArray::number(g_logical_dpi))
                                  .append(", ")
                                  .append(style.toUtf8())
                                  .constData())
                    << QString::fromLatin1(language) << 1.0 << 0.0 << style;
            return;
        }
        if (!g_second_style)
            for (const char *language : {"en", "de"}) {
                QTest::newRow(QByteArray(language).append(", normal font").constData())
                    << QString::fromLatin1(language) << 1.0 << 0.0 << QString();
                QTest::newRow(QByteArray(language).append(", font 1.25×").constData())
                    << QString::fromLatin1(language) << 1.25 << 0.0 << QString();
            }
        // An 11 pt font, as desktops set for large text.
        for (const char *language : languages)
            QTest::newRow(QByteArray(language).append(", 11 pt, ").append(style.toUtf8()).constData())
                << QString::fromLatin1(language) << 1.0 << 11.0 << style;
    }

    void every_window_fits() {
        QFETCH(QString, language);
        QFETCH(double, font_scale);
        const RowSetUp set_up(language, font_scale);

        QStringList found;
        {
            EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
            // A run whose summary is longer than the room the other columns leave.
            WorkflowRun run;
            run.workflow_name = QStringLiteral("Invoices");
            run.category = CATEGORY_SEND_FOLDER;
            run.status = QStringLiteral("error");
            run.started_at = run.finished_at = QStringLiteral("2026-12-14 23:59:59");
            run.summary = QStringLiteral("Workflow failed | Folder not found: /srv/invoices/outgoing/customers/2026");
            window.services().storage->add_workflow_run(run);
            // Sources and types whose names are long in some languages.
            WorkflowRun backup = run;
            backup.category = CATEGORY_BACKUP_ARCHIVE;
            backup.status = QStringLiteral("warning");
            backup.summary = QStringLiteral("Saved 2 of 2 matched");
            window.services().storage->add_workflow_run(backup);
            EventRecord report;
            report.event_type = QStringLiteral("workflow_error_report");
            report.status = QStringLiteral("info");
            report.message = QStringLiteral("Error report sent");
            report.created_at = run.finished_at;
            window.services().storage->add_event(report);
            // An enabled workflow whose last run warned: its list entry names its status.
            Workflow warned = stored_workflow(CATEGORY_BACKUP_ARCHIVE);
            warned.id.reset();
            warned.name = QStringLiteral("Mailbox backup");
            warned.enabled = true;
            warned.last_status = QStringLiteral("warning");
            window.services().storage->save_workflow(warned);
            window.refresh_all();
            build_every_page(window);
            for (const QString &key : EnvelorixApp::PAGE_KEYS) {
                window.show_page(key);
                found << faults(window, QStringLiteral("main window, page ") + key);
            }
            window.show_page(QStringLiteral("workflows"));
            QCoreApplication::processEvents();
            found << list_faults(test::workflows_page(window)->browser->list_widget, QStringLiteral("workflow list"));
            window.show_page(QStringLiteral("history"));
            if (!history_shown(window)) found << QStringLiteral("history: no rows within 30 s");
            QCoreApplication::processEvents();
            found << column_faults(test::history_page(window)->history_table, QStringLiteral("history"));
            found << column_faults(test::start_page(window)->history_table, QStringLiteral("latest events"));
            // The time stamps of both history tables keep their seconds.
            for (QTableWidget *table : {test::history_page(window)->history_table, test::start_page(window)->history_table}) {
                const int needed = QFontMetrics(table->font()).horizontalAdvance(QStringLiteral("2026-12-14 23:59:59"));
                if (table->columnWidth(0) < needed)
                    found << QStringLiteral("history time stamps: %1 px for %2 px").arg(table->columnWidth(0)).arg(needed);
            }
            {
                MailProfileWizardDialog wizard(*window.services().mail_profile_repository, *window.services().mail_service,
                                               QStringLiteral("both"), std::nullopt, std::nullopt, QString(), &window);
                for (const QString &key : wizard._visible_pages()) {
                    wizard._show_page(key);
                    found << faults(wizard, QStringLiteral("profile wizard, page ") + key);
                    found << typical_value_faults(wizard, {{wizard.basics_page->name_edit, kTypicalName}},
                                                  QStringLiteral("profile wizard, page ") + key);
                }
                // The provider cards show with either setup mode.
                for (const QString &mode : {QStringLiteral("manual"), QStringLiteral("auto")}) {
                    wizard._choose_setup_mode(mode);
                    wizard._show_page(QStringLiteral("provider"));
                    found << faults(wizard, QStringLiteral("profile wizard, provider cards, ") + mode);
                }
            }
            found << dialog_faults(window);
            window.close();
        }
        QVERIFY2(found.isEmpty(), qPrintable(logged(found)));
    }

    // The start page's latest events show at least five whole rows before the page is scrolled.
    void latest_events_show_five_rows_data() { every_window_fits_data(); }
    void latest_events_show_five_rows() {
        QFETCH(QString, language);
        QFETCH(double, font_scale);
        const RowSetUp set_up(language, font_scale);
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        for (int i = 0; i < 8; ++i) {
            WorkflowRun run;
            run.workflow_name = QStringLiteral("Invoices");
            run.category = CATEGORY_SEND_FOLDER;
            run.status = QStringLiteral("success");
            run.started_at = run.finished_at = QStringLiteral("2026-12-14 10:00:0%1").arg(i);
            run.summary = QStringLiteral("Sent 1 emails");
            window.services().storage->add_workflow_run(run);
        }
        window.show_page(QStringLiteral("start"));
        window.show();
        test::controller<DashboardController>(window).refresh();
        QVERIFY(dashboard_shown(window));
        QCoreApplication::processEvents();
        QTableWidget *table = test::start_page(window)->history_table;
        QCOMPARE(table->rowCount(), 8);
        QScrollArea *page = test::start_page(window)->findChild<QScrollArea *>();
        QVERIFY(page);
        QCOMPARE(page->verticalScrollBar()->value(), 0);
        const QRect in_view = page->viewport()->rect();
        for (int row = 0; row < 5; ++row) {
            const QRect cell = table->visualRect(table->model()->index(row, 0));
            const QRect shown(table->viewport()->mapTo(page->viewport(), cell.topLeft()), cell.size());
            QVERIFY2(table->viewport()->rect().contains(cell) && in_view.contains(shown),
                     qPrintable(QStringLiteral("row %1 at %2..%3 of a table shown to %4 in a page %5 px high")
                                    .arg(row + 1)
                                    .arg(shown.top())
                                    .arg(shown.bottom())
                                    .arg(table->viewport()->mapTo(page->viewport(), table->viewport()->rect().bottomLeft()).y())
                                    .arg(in_view.height())));
        }
        window.close();
    }

    // The history's date field shows its whole date in every style at hand and in one whose
    // combo boxes keep more room than its spin boxes, light and dark, enabled or not.
    void history_date_shows_the_whole_year_data() { every_window_fits_data(); }
    void history_date_shows_the_whole_year() {
        QFETCH(QString, language);
        QFETCH(double, font_scale);
        const RowSetUp set_up(language, font_scale);
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        window.show();
        window.show_page(QStringLiteral("history"));
        QVERIFY(history_shown(window));
        HistoryPageWidget *history = test::history_page(window);
        QDateEdit *day = history->day_edit;
        day->setDate(QDate(2026, 12, 16));
        const QPalette original = QApplication::palette();
        QStringList found;
        QStringList styles = QStyleFactory::keys();
        styles << QStringLiteral("roomy combo boxes");
        const QString original_style = QApplication::style()->name();
        for (const QString &style_name : styles)
        for (const bool dark : {false, true}) {
            if (style_name == QLatin1String("roomy combo boxes"))
                QApplication::setStyle(new RoomyComboStyle());
            else
                QApplication::setStyle(style_name);
            QApplication::setPalette(dark ? dark_desktop_palette() : original);
            for (const int mode : {0, 1}) {
                history->day_mode_combo->setCurrentIndex(mode);
                QCoreApplication::processEvents();
                const QLineEdit *edit = day->findChild<QLineEdit *>();
                const int needed = edit->fontMetrics().horizontalAdvance(edit->text()) + 4;
                if (edit->width() < needed || !day->rect().contains(edit->geometry()))
                    found << QStringLiteral("%6 %1%2: '%3' needs %4 px and has %5 px")
                                 .arg(dark ? "dark" : "light", mode ? ", enabled" : "")
                                 .arg(edit->text())
                                 .arg(needed)
                                 .arg(edit->width()).arg(style_name);
            }
        }
        QApplication::setStyle(original_style);
        QApplication::setPalette(original);
        window.close();
        QVERIFY2(found.isEmpty(), qPrintable(logged(found)));
    }

    // Names of 100 characters in every record: no page, list, filter or table makes the window
    // wider than the screen, also after the history has shown them in its filters; the filters
    // cut their entries with the whole text in the tooltip and in the open list.
    void long_names_fit_data() { every_window_fits_data(); }
    void long_names_fit() {
        QFETCH(QString, language);
        QFETCH(double, font_scale);
        const RowSetUp set_up(language, font_scale);

        QStringList found;
        {
            EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
            store_long_named_records(*window.services().storage);
            window.refresh_all();
            build_every_page(window);
            const auto every_page = [&](const QString &when) {
                for (const QString &key : EnvelorixApp::PAGE_KEYS) {
                    window.show_page(key);
                    if (key == QLatin1String("history") && !history_counted(window))
                        found << QStringLiteral("history: no rows within 30 s");
                    found << faults(window, QStringLiteral("main window %1, page %2").arg(when, key));
                    found << sideways_faults(window, QStringLiteral("main window %1, page %2").arg(when, key));
                    found << combo_faults(window, QStringLiteral("main window %1, page %2").arg(when, key));
                }
            };
            every_page(QStringLiteral("before the history"));
            HistoryPageWidget *history = test::history_page(window);
            window.show_page(QStringLiteral("history"));
            for (QComboBox *combo : {history->workflow_combo, history->profile_combo}) {
                combo->setCurrentIndex(combo->count() - 1);
                if (!history_counted(window)) found << QStringLiteral("history: no rows within 30 s");
                found << faults(window, QStringLiteral("history, a long filter chosen"));
                const QString chosen = combo->currentText();
                QHelpEvent hover(QEvent::ToolTip, QPoint(1, 1), combo->mapToGlobal(QPoint(1, 1)));
                QCoreApplication::sendEvent(combo, &hover);
                QToolTip::hideText();
                if (combo->toolTip() != chosen)
                    found << QStringLiteral("filter '%1' has the tooltip '%2'").arg(chosen, combo->toolTip());
                combo->showPopup();
                QCoreApplication::processEvents();
                QAbstractItemView *list = combo->view();
                const int needed = list->fontMetrics().horizontalAdvance(chosen);
                const QRect row = list->visualRect(list->model()->index(combo->currentIndex(), combo->modelColumn()));
                if (list->viewport()->width() < needed && list->model()->index(combo->currentIndex(), 0).data(Qt::ToolTipRole).toString() != chosen)
                    found << QStringLiteral("open filter list: '%1' needs %2 px and has %3 px (row %4 px)")
                                 .arg(chosen).arg(needed).arg(list->viewport()->width()).arg(row.width());
                combo->hidePopup();
                combo->setCurrentIndex(0);
            }
            found << column_faults(history->history_table, QStringLiteral("history with long names"));
            every_page(QStringLiteral("after the history"));
            window.show_page(QStringLiteral("workflows"));
            QCoreApplication::processEvents();
            found << list_faults(test::workflows_page(window)->browser->list_widget, QStringLiteral("workflow list"));

            // The editors, with the same names in their choice lists and the scanned folders.
            const WorkflowEditorInputs inputs = long_named_inputs();
            // Every choice made, so the boxes show the long names.
            const auto stored_workflow = [](const QString &category) {
                Workflow workflow = ::stored_workflow(category);
                workflow.config["template"]["template_id"] = 10;
                workflow.config["recipients"]["mode"] = "address_book";
                workflow.config["recipients"]["address_book_id"] = 20;
                workflow.config["actions"]["send_summary_report"] = true;
                workflow.config["actions"]["summary_smtp_account_id"] = "1";
                return workflow;
            };
            // Scanned folders, the long ones chosen.
            const auto choose_long_folder = [](auto *source_page) {
                source_page->scan_folders();
                source_page->source_folder_combo->setCurrentIndex(source_page->source_folder_combo->count() - 1);
                source_page->add_selected_source_folder();
            };
            {
                SendFolderWorkflowDialog editor(stored_workflow(CATEGORY_SEND_FOLDER), inputs, &window);
                found << page_faults(editor, editor.page_stack, QStringLiteral("send from folder editor, long names"));
            }
            {
                RespondEmailWorkflowDialog editor(stored_workflow(CATEGORY_RESPOND_EMAIL), inputs, &window);
                choose_long_folder(editor.source_page);
                editor.reply_page->move_mail_to_folder_scan_button->click();
                found << page_faults(editor, editor.page_stack, QStringLiteral("respond editor, long names"));
            }
            {
                ScheduleWorkflowDialog editor(stored_workflow(CATEGORY_SCHEDULE), inputs, &window);
                found << page_faults(editor, editor.page_stack, QStringLiteral("schedule editor, long names"));
            }
            {
                BackupArchiveWorkflowDialog editor(stored_workflow(CATEGORY_BACKUP_ARCHIVE), inputs, &window);
                choose_long_folder(editor.source_page);
                editor.actions_page->archive_target_scan_button->click();
                found << page_faults(editor, editor.page_stack, QStringLiteral("backup editor, long names"));
            }
            {
                const std::vector<AddressBook> books = window.services().storage->list_address_books();
                MailTemplate bound = window.services().storage->list_mail_templates().front();
                MailTemplateWizardDialog wizard(bound, books, {bound}, {}, &window);
                found << page_faults(wizard, wizard.pages, QStringLiteral("template wizard, long names"));
            }
            window.close();
        }
        QVERIFY2(found.isEmpty(), qPrintable(logged(found)));
    }
};

// The offscreen platform with one screen of the size a small laptop has; "--logical-dpi 120"
// sets it to the text scale of 1.25× (Qt then scales the whole interface by 120/96), and
// "--second-style" runs the rows under the second style (each its own test, run side by side).
int main(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    for (auto it = args.begin(); it != args.end();) {
        if (std::string_view(*it) == "--logical-dpi" && it + 1 != args.end()) {
            g_logical_dpi = std::atoi(*(it + 1));
            it = args.erase(it, it + 2);
        } else if (std::string_view(*it) == "--second-style") {
            g_second_style = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    if (g_logical_dpi < 96) return 2;
    argc = int(args.size());
    args.push_back(nullptr);
    argv = args.data();
    QTemporaryDir folder;
    const QString config = folder.filePath(QStringLiteral("screen.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return 2;
    file.write(QStringLiteral(R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": %1, "height": %2,)"
                              R"( "logicalDpi": %3, "logicalBaseDpi": 96, "dpr": 1}]})")
                   .arg(kScreen.width())
                   .arg(kScreen.height())
                   .arg(g_logical_dpi)
                   .toUtf8());
    file.close();
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QFile::encodeName(config));
    QApplication app(argc, argv);
    ScreenFitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screen_fit.moc"
