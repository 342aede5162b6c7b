#include "envelorix/shell/pages/about_dialog.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/history_table.h"
#include "envelorix/widgets/name_field.h"
#include "envelorix/widgets/ui_style.h"

#include <QApplication>
#include <QFormLayout>
#include <QGlyphRun>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QTextLayout>
#include <cmath>

static void init_assets() { Q_INIT_RESOURCE(assets); }

using namespace envelorix;

namespace {

// Answers every dialog at once and remembers what it was asked to show.
class RecordingDialogs : public DialogService {
public:
    int exec(QDialog &dialog) override {
        titles << dialog.windowTitle();
        if (auto *help = qobject_cast<HelpPopupDialog *>(&dialog)) texts << help->text_view->toPlainText();
        return QDialog::Accepted;
    }
    QStringList titles;
    QStringList texts;
};

// A window-like owner with its own table, so the parent walk has something to find.
class OwnerWidget : public QWidget, public TranslationOwner {
public:
    QString td(const QString &key, const QString &fallback) const override {
        const auto it = table.find(key);
        return it == table.end() ? fallback : it->second;
    }
    TranslationTable table{{"common.help", "Hilfe"}};
};

// A badge with its text alone, the rest at the defaults.
DetailBadge badge(const QString &text) {
    DetailBadge plain;
    plain.text = text;
    return plain;
}

QPushButton *badge_button(RecordBrowser &browser, const QString &text) {
    for (QPushButton *button : browser.right_group->findChildren<QPushButton *>())
        if (button->text() == text) return button;
    return nullptr;
}

double relative_luminance(const QColor &color) {
    auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

double wcag_contrast(const QColor &a, const QColor &b) {
    const double la = relative_luminance(a), lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::vector<BrowserEntry> entries(int count) {
    std::vector<BrowserEntry> result;
    for (int i = 0; i < count; ++i) {
        AddressBook book;
        book.id = i + 1;
        book.name = QStringLiteral("Book %1").arg(i);
        result.push_back(BrowserEntry{book.name, i == 1 ? QStringLiteral("second") : QString(), book, QString()});
    }
    return result;
}

}  // namespace

class ShellWidgetsTest : public QObject {
    Q_OBJECT

    RecordingDialogs dialogs;

private Q_SLOTS:
    void initTestCase() {
        init_assets();
        set_dialog_service(&dialogs);
    }
    void cleanupTestCase() { set_dialog_service(nullptr); }
    void init() {
        dialogs.titles.clear();
        dialogs.texts.clear();
    }

    void help_button_texts_data() {
        QTest::addColumn<QString>("help");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<QStringList>("opened_titles");
        QTest::addColumn<QStringList>("opened_texts");
        QTest::newRow("blank text opens nothing") << "   " << "T" << "" << QStringList() << QStringList();
        QTest::newRow("no title takes the owner's help text")
            << "  Read this.  " << "" << "Read this." << QStringList{"Hilfe"} << QStringList{"Read this."};
        QTest::newRow("given title") << "Body" << "Page" << "Body" << QStringList{"Page"} << QStringList{"Body"};
    }
    void help_button_texts() {
        QFETCH(QString, help);
        QFETCH(QString, title);
        QFETCH(QString, tooltip);
        QFETCH(QStringList, opened_titles);
        QFETCH(QStringList, opened_texts);
        OwnerWidget owner;
        HelpIconButton button(help, title, &owner);
        QCOMPARE(button.toolTip(), tooltip);
        QCOMPARE(button.size(), QSize(18, 18));
        button.click();
        QCOMPARE(dialogs.titles, opened_titles);
        QCOMPARE(dialogs.texts, opened_texts);
    }

    // Screen readers announce the button by the field it explains, in the owner's language.
    void help_buttons_are_named_after_their_field_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("name");
        QTest::newRow("form label") << "Folder path" << "Hilfe: Folder path";
        QTest::newRow("label with a colon") << "Folder path:" << "Hilfe: Folder path";
        QTest::newRow("no field") << "" << "Hilfe";
    }
    void help_buttons_are_named_after_their_field() {
        QFETCH(QString, title);
        QFETCH(QString, name);
        OwnerWidget owner;
        owner.table["common.help_for"] = QStringLiteral("Hilfe: {field}");
        HelpIconButton button(QStringLiteral("Text"), title, &owner);
        QCOMPARE(button.accessibleName(), name);
        FormLabelWithHelp label(title, QStringLiteral("Text"), &owner);
        QCOMPARE(label.findChild<HelpIconButton *>()->accessibleName(), name);
        // An owner that shows another page renames the button with it.
        button.set_title(QStringLiteral("History"));
        QCOMPARE(button._title, QStringLiteral("History"));
        QCOMPARE(button.accessibleName(), QStringLiteral("Hilfe: History"));
    }

    void owner_rewrites_help_fields() {
        HelpIconButton button(QStringLiteral("old"), QStringLiteral("Old title"));
        QCOMPARE(button._title, QStringLiteral("Old title"));
        button._title = QStringLiteral("New title");
        button._help_text = QStringLiteral("  new text ");
        QCOMPARE(button.toolTip(), QStringLiteral("old"));
        QCOMPARE(button._help_text, QStringLiteral("  new text "));
        button.click();
        QCOMPARE(dialogs.titles, QStringList{QStringLiteral("New title")});
        QCOMPARE(dialogs.texts, QStringList{QStringLiteral("new text")});
        button._help_text.clear();
        button.setVisible(true);
        button.click();
        QCOMPARE(dialogs.titles.size(), 1);
    }

    void label_and_section_buttons() {
        OwnerWidget owner;
        FormLabelWithHelp label(QStringLiteral("Name"), QString(), &owner);
        QCOMPARE(label.findChildren<HelpIconButton *>().size(), 1);
        SectionTitleWithHelp section(QStringLiteral("Section"), QStringLiteral("  "), &owner);
        QVERIFY(section.findChildren<HelpIconButton *>().isEmpty());

        auto *form = new QFormLayout(&owner);
        add_form_row_with_help(form, QString(), new QLabel(&owner), QStringLiteral("Tip"));
        auto *row_label = qobject_cast<FormLabelWithHelp *>(form->itemAt(0, QFormLayout::LabelRole)->widget());
        QVERIFY(row_label);
        QCOMPARE(row_label->parentWidget(), &owner);
        QCOMPARE(row_label->findChild<HelpIconButton *>()->_title, QStringLiteral("Hilfe"));
    }

    void about_dialog() {
        AboutEnvelorixDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About Envelorix"));
        QCOMPARE(dialog.size(), QSize(960, 720));
        QVERIFY(!dialog.windowIcon().isNull());
        QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("about_icon")));
        QVERIFY(dialog._build_header_title_text().contains(QStringLiteral("Version 1.0.0")));
        const QString body = dialog._build_about_text();
        QVERIFY(body.startsWith(QStringLiteral("<div style=\"font-size:15px; font-weight:700;\">Highlights</div><br>")));
        QVERIFY(body.contains(QStringLiteral("<div>- Test with small batches first before enabling larger unattended "
                                             "runs</div>")));
        QCOMPARE(dialog.findChildren<QPushButton *>().first()->text(), QStringLiteral("Close"));
    }

    void secondary_text_colour_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("usable_placeholder");
        QTest::addColumn<QString>("expected");
        QTest::newRow("placeholder wins") << false << true << "#123456";
        QTest::newRow("dark base lightens") << true << false << QColor(QStringLiteral("#808080")).lighter(150).name();
        QTest::newRow("light base darkens") << false << false << QColor(QStringLiteral("#808080")).darker(150).name();
    }
    void secondary_text_colour() {
        QFETCH(bool, dark);
        QFETCH(bool, usable_placeholder);
        QFETCH(QString, expected);
        QPalette palette;
        palette.setColor(QPalette::WindowText, QColor(QStringLiteral("#808080")));
        palette.setColor(QPalette::Base, dark ? QColor(20, 20, 20) : QColor(250, 250, 250));
        palette.setColor(QPalette::PlaceholderText, usable_placeholder ? QColor(QStringLiteral("#123456"))
                                                                      : QColor(0, 0, 0, 0));
        QCOMPARE(secondary_text_color(palette), expected);
    }

    // Row and link colours are chosen for a light background; on a dark palette they are
    // derived from it the way the secondary text colour is.
    void readable_text_colour_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected");
        QTest::newRow("light keeps the row default") << false << "#222222" << "#222222";
        QTest::newRow("light keeps idle grey") << false << "#444444" << "#444444";
        QTest::newRow("light keeps the link") << false << "#0d6b65" << "#0d6b65";
        QTest::newRow("dark row default is the text colour") << true << "#222222" << "#eeeeee";
        QTest::newRow("dark idle grey is the secondary text") << true << "#444444" << "#9a9a9a";
        QTest::newRow("dark neutral status grey is the secondary text") << true << "#555555" << "#9a9a9a";
        QTest::newRow("dark link is lighter") << true << "#0d6b65" << QColor("#0d6b65").lighter(150).name();
        QTest::newRow("dark error red is lighter") << true << "#a12622" << QColor("#a12622").lighter(150).name();
    }
    void readable_text_colour() {
        QFETCH(bool, dark);
        QFETCH(QString, given);
        QFETCH(QString, expected);
        QPalette palette;
        palette.setColor(QPalette::Base, dark ? QColor(0x1b, 0x1e, 0x20) : QColor(0xff, 0xff, 0xff));
        palette.setColor(QPalette::Text, dark ? QColor(0xee, 0xee, 0xee) : QColor(0x10, 0x10, 0x10));
        palette.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
        QCOMPARE(readable_text_color(given, palette).name(), expected);
        // Against the list's background the text stays readable (contrast ratio of relative
        // luminances; 1 is none, 21 black on white).
        const double ratio = wcag_contrast(readable_text_color(given, palette), palette.color(QPalette::Base));
        QVERIFY2(ratio >= 4.0, qPrintable(QString::number(ratio)));
    }

    // The rows of a record list are readable on a dark palette, also after a switch between
    // light and dark while the list is shown.
    void browser_rows_follow_the_palette() {
        RecordBrowser browser(QString(), QString(), QStringLiteral("Add"));
        std::vector<BrowserEntry> rows = entries(2);
        rows[0].color = DEFAULT_ENTRY_COLOR;
        rows[1].color = QStringLiteral("#444444");
        browser.set_records(rows);
        browser.set_detail_status(QStringLiteral("Status: Idle"), QStringLiteral("neutral"));
        QListWidget *list = browser.list_widget;
        QCOMPARE(list->item(0)->foreground().color().name(), QStringLiteral("#222222"));

        QPalette dark = browser.palette();
        dark.setColor(QPalette::Base, QColor(0x1b, 0x1e, 0x20));
        dark.setColor(QPalette::Text, QColor(0xfc, 0xfc, 0xfc));
        dark.setColor(QPalette::PlaceholderText, QColor(0xa1, 0xa9, 0xb1));
        browser.setPalette(dark);
        QCOMPARE(list->item(0)->foreground().color().name(), QStringLiteral("#fcfcfc"));
        QCOMPARE(list->item(1)->foreground().color().name(), QStringLiteral("#a1a9b1"));
        QVERIFY(browser.detail_status->styleSheet().contains(QStringLiteral("#a1a9b1")));
        browser.set_records(rows);  // a refill on the dark palette
        QCOMPARE(list->item(0)->foreground().color().name(), QStringLiteral("#fcfcfc"));

        browser.setPalette(QPalette());
        QCOMPARE(list->item(0)->foreground().color().name(), QStringLiteral("#222222"));
        QCOMPARE(list->item(1)->foreground().color().name(), QStringLiteral("#444444"));
    }

    // A record list row shows its name and its detail line whole, in any script, where the
    // list is wide enough: the row is as tall as the lines laid out in the glyphs drawn (a
    // script the list's font lacks comes from a taller fallback font), and the name is not
    // cut to "…" or the detail line dropped. The tooltip tells the whole row.
    void browser_rows_show_both_lines_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("detail");
        QTest::newRow("Japanese") << QStringLiteral("営業部の月次請求書送付ワークフロー") << QStringLiteral("フォルダから送信 | ● 有効");
        QTest::newRow("Chinese") << QStringLiteral("销售部每月发票发送工作流程") << QStringLiteral("从文件夹发送 | ● 已启用 | ● 错误");
        QTest::newRow("Korean") << QStringLiteral("영업부 월간 청구서 발송 워크플로") << QStringLiteral("폴더에서 보내기 | ○ 비활성");
        QTest::newRow("Latin") << QStringLiteral("Monthly invoices of the sales team") << QStringLiteral("Send from folder | ● Active");
        QTest::newRow("Cyrillic") << QStringLiteral("Ежемесячные счета отдела продаж") << QStringLiteral("Отправка из папки | ● Активен");
        QTest::newRow("emoji") << QStringLiteral("📨 Invoices 🧾✅") << QStringLiteral("Send from folder | ● Active | ▶ Running");
        QTest::newRow("mixed, long") << QStringLiteral("営業部 Sales Отдел ") + QString(12, QChar(0x55b6)) + QStringLiteral(" 📨 ") +
                                            QString(20, QLatin1Char('x'))
                                     << QStringLiteral("Outgoing + Incoming | ● Active | ★ Default");
    }
    void browser_rows_show_both_lines() {
        QFETCH(QString, name);
        QFETCH(QString, detail);
        // Under the tests' style and a second one (Adwaita where the machine has it), at the
        // normal font and at a large one.
        QStringList styles{QApplication::style()->name()};
        for (const QString &key : QStyleFactory::keys())
            if (key.compare(QLatin1String("adwaita"), Qt::CaseInsensitive) == 0) styles << key;
        const QString original_style = QApplication::style()->name();
        QStringList found;
        for (const QString &style : styles)
            for (const double scale : {1.0, 1.6}) {
                QApplication::setStyle(style);
                const QString where = QStringLiteral("%1, font ×%2: ").arg(style).arg(scale);
                RecordBrowser browser(QString(), QString(), QStringLiteral("Add"));
                QFont font = browser.font();
                font.setPointSizeF(font.pointSizeF() * scale);
                browser.setFont(font);
                std::vector<BrowserEntry> rows = entries(3);
                rows[1].title = name;
                rows[1].subtitle = detail;
                browser.set_records(rows);
                browser.resize(900, 600);
                browser.show();
                for (int turn = 0; turn < 4; ++turn) QCoreApplication::processEvents();
                QListWidget *list = browser.list_widget;
                const QListWidgetItem *item = list->item(1);
                if (item->toolTip() != name + QLatin1Char('\n') + detail) found << where + QStringLiteral("tooltip ") + item->toolTip();
                const QRect row = list->visualItemRect(item);
                // Inside the row's margin, border and padding (the list's style sheet).
                const QRect text = row.adjusted(11, 11, -11, -11);
                // The lines as a text layout sets them at that width: each script in the font that has it.
                qreal needed = 0;
                qreal last_line = 0;
                bool last_line_has_every_glyph = true;
                for (const QString &paragraph : {name, detail}) {
                    QTextLayout layout(paragraph, list->font());
                    layout.beginLayout();
                    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                        line.setLineWidth(text.width());
                        needed += line.height();
                        last_line = line.height();
                        // Where no font of the machine has a script, what is drawn for it (boxes or
                        // nothing) and where says nothing of the row: such a line's ink is not judged.
                        last_line_has_every_glyph = true;
                        for (const QGlyphRun &run : line.glyphRuns())
                            for (const quint32 glyph : run.glyphIndexes()) last_line_has_every_glyph &= glyph != 0;
                    }
                    layout.endLayout();
                }
                if (text.height() + 1 < needed)
                    found << where + QStringLiteral("the lines need %1 px; the row has %2 px").arg(needed).arg(text.height());
                // What the row paints: ink on its last line too (a dropped detail line leaves it blank).
                const QImage shot = list->viewport()->grab().toImage();
                const QColor background = shot.pixelColor(row.left() + 4, row.center().y());
                int ink = 0;
                for (int y = text.top() + int(needed - last_line) + 1; y < text.top() + int(needed) - 1; ++y)
                    for (int x = text.left(); x < text.right(); ++x) ink += shot.pixelColor(x, y) != background;
                if (ink == 0 && last_line_has_every_glyph) found << where + QStringLiteral("the row's last line is blank");
                // The lines the row holds wholly: all of them, the name not cut to "…".
                const QString painted = browser.row_lines(1).join(QString()).remove(QChar(0x2028));
                if (painted != name + detail) found << where + QStringLiteral("the row shows '%1'").arg(painted);
            }
        QApplication::setStyle(original_style);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
    }

    // History links are readable on both row backgrounds of every palette, the alternate
    // rows of dark ones too: at least 4.5:1, computed here from the palette's colours.
    void history_links_are_readable_on_every_row_data() {
        QTest::addColumn<QColor>("base");
        QTest::addColumn<QColor>("alternate");
        QTest::addColumn<QColor>("text");
        QTest::newRow("light") << QColor("#ffffff") << QColor("#f7f7f7") << QColor("#101010");
        QTest::newRow("Fusion, dark scheme") << QColor("#2a2a2a") << QColor("#5c5b5a") << QColor("#ffffff");
        QTest::newRow("Adwaita-Dark") << QColor("#2d2d2d") << QColor("#353535") << QColor("#eeeeec");
        QTest::newRow("dark desktop") << QColor("#1e1e1e") << QColor("#333333") << QColor("#e6e6e6");
    }
    void history_links_are_readable_on_every_row() {
        QFETCH(QColor, base);
        QFETCH(QColor, alternate);
        QFETCH(QColor, text);
        QPalette palette;
        palette.setColor(QPalette::Base, base);
        palette.setColor(QPalette::AlternateBase, alternate);
        palette.setColor(QPalette::Text, text);
        palette.setColor(QPalette::PlaceholderText, QColor("#9a9a9a"));
        const QColor link = history_link_color(palette);
        for (const QColor &background : {base, alternate})
            QVERIFY2(wcag_contrast(link, background) >= 4.5,
                     qPrintable(QStringLiteral("%1 on %2: %3:1").arg(link.name(), background.name())
                                    .arg(wcag_contrast(link, background))));
    }

    // A name pasted with line breaks or tabs shows, and is kept, on one line; so does a name
    // stored with them before.
    void name_fields_keep_one_line() {
        QLineEdit stored(QStringLiteral("Old\nname"));
        keep_name_on_one_line(&stored);
        QCOMPARE(stored.text(), QStringLiteral("Old name"));
        QLineEdit edit;
        keep_name_on_one_line(&edit);
        edit.setText(QStringLiteral("Invoices"));
        edit.setCursorPosition(0);
        edit.insert(QStringLiteral("First line\r\nSecond\t\tline "));
        QCOMPARE(edit.text(), QStringLiteral("First line Second line Invoices"));
        QCOMPARE(edit.cursorPosition(), 23);
    }

    void browser_fill_and_selection() {
        AddressBooksManagerWidget page;
        QVERIFY(page.browser->delete_button->isHidden());
        page.set_address_books({});
        QCOMPARE(page.browser->item_count_label->text(), QStringLiteral("0 items"));
        QCOMPARE(page.browser->list_widget->currentRow(), -1);
        page.clear_address_book_detail();
        QCOMPARE(page.browser->detail_title->full_text(), QStringLiteral("No selection"));
        QCOMPARE(page.browser->detail_hint->text(), QStringLiteral("Choose an address book on the left."));

        page.set_address_books(entries(3));
        QListWidget *list = page.browser->list_widget;
        QCOMPARE(list->item(0)->text(), QStringLiteral("Book 0"));
        QCOMPARE(list->item(0)->toolTip(), QStringLiteral("Book 0"));
        QCOMPARE(list->item(1)->text(), QStringLiteral("Book 1\nsecond"));
        QCOMPARE(list->item(1)->toolTip(), QStringLiteral("Book 1\nsecond"));
        list->setCurrentRow(2);
        page.set_address_books(entries(3));
        QCOMPARE(list->currentRow(), 0);
        QCOMPARE(page.browser->item_count_label->text(), QStringLiteral("3 items"));
        page.set_address_books(entries(1));
        QCOMPARE(page.browser->item_count_label->text(), QStringLiteral("1 item"));
        page.set_address_books(entries(3));

        list->clearSelection();
        list->item(2)->setSelected(true);
        list->item(0)->setSelected(true);
        std::vector<AddressBook> selected = page.selected_address_books();
        QCOMPARE(selected.size(), size_t(2));
        QCOMPARE(selected[0].name, QStringLiteral("Book 0"));
        QCOMPARE(selected[1].name, QStringLiteral("Book 2"));
        list->clearSelection();
        list->setCurrentRow(1, QItemSelectionModel::NoUpdate);
        selected = page.selected_address_books();
        QCOMPARE(selected.size(), size_t(1));
        QCOMPARE(selected[0].name, QStringLiteral("Book 1"));
    }

    void browser_badges_and_status() {
        RecordBrowser browser(QString(), QString(), QStringLiteral("Add"));
        QStringList clicks;
        browser.set_badge_click_handler(
            [&](const QString &action, const QString &value) { clicks << action + QLatin1Char('=') + value; });
        browser.set_detail(QStringLiteral("T"), QStringLiteral("H"), QStringLiteral("Body"), QStringLiteral("Status: x"),
                           QStringLiteral("purple"),
                           {badge(QStringLiteral("  ")),
                            DetailBadge{QStringLiteral("Error"), QStringLiteral("error"), QStringLiteral("tip"),
                                        QStringLiteral("!"), QStringLiteral("open"), QStringLiteral("7")},
                            badge(QStringLiteral("Plain"))});
        QCOMPARE(browser.detail_badges->count(), 2);
        QPushButton *error_badge = badge_button(browser, QStringLiteral("! Error"));
        QVERIFY(error_badge);
        QCOMPARE(error_badge->toolTip(), QStringLiteral("tip"));
        error_badge->click();
        error_badge->click();
        QCOMPARE(clicks, QStringList({QStringLiteral("open=7"), QStringLiteral("open=7")}));
        QVERIFY(!browser.detail_status->isHidden());
        QVERIFY(browser.detail_status->styleSheet().contains(QStringLiteral("#555555")));
        QCOMPARE(browser.detail_text->toPlainText(), QStringLiteral("Body"));
        browser.set_detail_status(QStringLiteral("  "));
        QVERIFY(browser.detail_status->isHidden());
    }

    void pages_retranslate() {
        OwnerWidget owner;
        owner.table = {{"workflows.add", "Workflow hinzufügen"},  {"workflows.list_title", "Abläufe"},
                       {"browser.details", "Einzelheiten"},        {"browser.item_count", "{count} Einträge"},
                       {"workflows.run_now", "Jetzt ausführen"},   {"common.delete_selected", "Auswahl löschen"}};
        WorkflowsManagerWidget page(&owner);
        QCOMPARE(page.browser->add_button->text(), QStringLiteral("Workflow hinzufügen"));
        QCOMPARE(page.browser->left_group->title(), QStringLiteral("Abläufe"));
        QCOMPARE(page.browser->right_group->title(), QStringLiteral("Einzelheiten"));
        QCOMPARE(page.browser->item_count_label->text(), QStringLiteral("0 Einträge"));
        QCOMPARE(page.run_button->text(), QStringLiteral("Jetzt ausführen"));
        QCOMPARE(page.delete_selected_button->text(), QStringLiteral("Auswahl löschen"));
        owner.table = {};
        page.retranslate_ui();
        QCOMPARE(page.browser->add_button->text(), QStringLiteral("Add workflow"));
        QCOMPARE(page.run_button->text(), QStringLiteral("Run now"));
        QCOMPARE(page.browser->right_group->title(), QStringLiteral("Details"));
        QCOMPARE(page.browser->edit_button->text(), QStringLiteral("Edit"));
    }
};

QTEST_MAIN(ShellWidgetsTest)
#include "tst_shell_widgets.moc"
