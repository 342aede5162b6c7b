// Under each interface language, every page of the window shows its texts in that
// language: no text falls back to English where the language's table translates it.

#include "envelorix/shell/app.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/core/json.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/help_widgets.h"
#include "tests/support/mail_service_options.h"
#include "tests/shell/window_pages.h"
#include "tests/support/temp_data_dir.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <set>

using namespace envelorix;

namespace {

class SilentDialogs : public DialogService {
public:
    int exec(QDialog &) override { return QDialog::Rejected; }
    void message(QWidget *, QMessageBox::Icon, const QString &, const QString &text) override { messages << text; }
    QStringList messages;
};

// A text, each of its lines and the label before ": " of each line.
void add_pieces(QStringList &texts, const QString &text) {
    texts << text.trimmed();
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        texts << line.trimmed();
        const qsizetype colon = line.indexOf(QStringLiteral(": "));
        if (colon > 0) texts << line.left(colon).trimmed();
    }
}

// The texts that a user sees: the frame and the current page's visible widgets.
QStringList visible_texts(EnvelorixApp &window) {
    QStringList texts;
    add_pieces(texts, window.windowTitle());
    add_pieces(texts, test::page_help_button(window)->_help_text);
    for (QWidget *widget : window.findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(&window)) continue;
        add_pieces(texts, widget->toolTip());
        if (auto *label = qobject_cast<QLabel *>(widget)) add_pieces(texts, label->text());
        if (auto *button = qobject_cast<QAbstractButton *>(widget)) add_pieces(texts, button->text());
        if (auto *box = qobject_cast<QGroupBox *>(widget)) add_pieces(texts, box->title());
        if (auto *combo = qobject_cast<QComboBox *>(widget))
            for (int i = 0; i < combo->count(); ++i) add_pieces(texts, combo->itemText(i));
        if (auto *list = qobject_cast<QListWidget *>(widget))
            for (int i = 0; i < list->count(); ++i) add_pieces(texts, list->item(i)->text());
        if (auto *edit = qobject_cast<QTextEdit *>(widget)) add_pieces(texts, edit->toPlainText());
        if (auto *edit = qobject_cast<QPlainTextEdit *>(widget)) add_pieces(texts, edit->toPlainText());
        if (auto *table = qobject_cast<QTableWidget *>(widget)) {
            for (int c = 0; c < table->columnCount(); ++c) {
                if (table->horizontalHeaderItem(c)) add_pieces(texts, table->horizontalHeaderItem(c)->text());
                for (int r = 0; r < table->rowCount(); ++r)
                    if (table->item(r, c)) add_pieces(texts, table->item(r, c)->text());
            }
        }
    }
    texts.removeAll(QString());
    texts.removeDuplicates();
    return texts;
}

}  // namespace

class WindowLanguagesTest : public QObject {
    Q_OBJECT

    SilentDialogs dialogs;

private Q_SLOTS:
    void initTestCase() { set_dialog_service(&dialogs); }
    void cleanupTestCase() { set_dialog_service(nullptr); }

    void pages_show_no_english_fallback_data() {
        QTest::addColumn<QString>("language");
        for (const char *code : {"en", "de", "es", "fr", "it", "pt", "pl", "ru"}) QTest::newRow(code) << code;
    }
    void pages_show_no_english_fallback() {
        QFETCH(QString, language);
        bool offered = false;
        for (const auto &[code, label] : get_available_ui_languages()) offered = offered || code == language;
        QVERIFY2(offered, "every language's table is offered");

        test::TempDataDir data;
        AppSettings settings;
        settings.ui_language = language;
        save_json(settings_path(), settings.to_dict());
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        window.services().automation_service->stop();
        // One record of each kind, a run and an incident, so detail panels and tables fill.
        Storage &store = *window.services().storage;
        SMTPAccount account;
        account.name = QStringLiteral("Office");
        account.host = QStringLiteral("smtp.example.test");
        account.sender_email = QStringLiteral("office@example.test");
        const qint64 smtp = store.save_smtp_account(account);
        Workflow workflow;
        workflow.name = QStringLiteral("Invoices");
        workflow.smtp_account_id = smtp;
        workflow.last_status = QStringLiteral("error");
        const qint64 workflow_id = store.save_workflow(workflow);
        MailTemplate mail;
        mail.name = QStringLiteral("Invoice mail");
        mail.is_default_language = true;
        mail.subject_template = QStringLiteral("Invoice");
        store.save_mail_template(mail);
        AddressBook book;
        book.name = QStringLiteral("Customers");
        store.save_address_book(book);
        WorkflowRun run;
        run.workflow_id = workflow_id;
        run.workflow_name = workflow.name;
        run.category = QStringLiteral("send_folder");
        run.status = QStringLiteral("success");
        run.finished_at = QStringLiteral("2024-05-02 10:00:00");
        run.summary = QStringLiteral("Checked, nothing new to send");
        store.add_workflow_run(run);
        ErrorIncident incident;
        incident.workflow_id = workflow_id;
        incident.incident_key = QStringLiteral("smtp");
        incident.summary = QStringLiteral("SMTP refused");
        incident.last_seen_at = QStringLiteral("2024-05-02 11:00:00");
        store.add_or_update_error_incident(incident);
        // Texts the engine stores in English.
        WorkflowRun failed = run;
        failed.status = QStringLiteral("error");
        failed.finished_at = QStringLiteral("2024-05-02 12:00:00");
        failed.summary = QStringLiteral("Workflow failed | Folder not found: /in");
        failed.detail = QStringLiteral("Folder not found: /in");
        store.add_workflow_run(failed);
        EventRecord event;
        event.workflow_id = workflow_id;
        event.created_at = QStringLiteral("2024-05-02 12:00:01");
        event.status = QStringLiteral("warning");
        event.event_type = QStringLiteral("workflow_error_report");
        event.message = QStringLiteral("Sent error report for Invoices");
        event.details = QStringLiteral("Folder not found: /in");
        store.add_event(event);
        window.refresh_all();

        const TranslationTable english = load_language_table(QStringLiteral("en"));
        const TranslationTable table = load_language_table(language);
        std::set<QString> own_texts;
        for (const auto &[key, text] : table) own_texts.insert(text.trimmed());
        // English text -> the keys that hold it.
        std::map<QString, QStringList> english_keys;
        for (const auto &[key, text] : english) english_keys[text.trimmed()] << key;

        QStringList fallbacks;
        window.resize(1380, 920);
        window.show();
        for (const QString &page : EnvelorixApp::PAGE_KEYS) {
            window.show_page(page);
            for (const QString &text : visible_texts(window)) {
                const auto keys = english_keys.find(text);
                if (keys == english_keys.end() || own_texts.count(text)) continue;
                for (const QString &key : keys->second) {
                    const auto translated = table.find(key);
                    if (translated != table.end() && translated->second.trimmed() != text) {
                        fallbacks << page + QStringLiteral(": \"") + text + QStringLiteral("\" (") + key +
                                         QStringLiteral(")");
                        break;
                    }
                }
            }
        }
        fallbacks.removeDuplicates();
        // Stored engine texts and stored keys never show as they are stored.
        static const QStringList english_stored = {QStringLiteral("Sent error report for"),
                                                   QStringLiteral("Folder not found"), QStringLiteral("Workflow failed")};
        static const QStringList stored_keys = {QStringLiteral("starttls"), QStringLiteral("ssl_tls"),
                                                QStringLiteral("address_book_lang"), QStringLiteral("send_folder")};
        for (const QString &page : EnvelorixApp::PAGE_KEYS) {
            window.show_page(page);
            for (const QString &text : visible_texts(window)) {
                for (const QString &stored : stored_keys)
                    if (text.contains(stored)) fallbacks << page + QStringLiteral(": stored key in \"") + text + '"';
                if (language == QLatin1String("en")) continue;
                for (const QString &stored : english_stored)
                    if (text.contains(stored)) fallbacks << page + QStringLiteral(": English in \"") + text + '"';
            }
        }
        // Dates of the day filter follow the interface language.
        if (language != QLatin1String("en"))
            QCOMPARE(test::history_page(window)->day_edit->locale().language(), QLocale(language).language());
        QVERIFY2(fallbacks.isEmpty(), qPrintable(fallbacks.join(QLatin1Char('\n'))));
        QCOMPARE(window.services().app_settings().ui_language, language);
        QVERIFY(dialogs.messages.isEmpty());
    }
};

QTEST_MAIN(WindowLanguagesTest)
#include "tst_window_languages.moc"
