#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/mail/mail_transport.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/shell/template_preview_dialog.h"
#include "envelorix/store/storage.h"
#include "tests/support/mail_service_options.h"
#include "tests/shell/window_fakes.h"
#include "tests/store/storage_test_helpers.h"
#include "tests/support/mail_test_servers.h"
#include "tests/shell/window_pages.h"
#include "tests/support/temp_data_dir.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace envelorix;
using envelorix::test::FakeEditors;
using envelorix::test::ScriptedDialogs;

namespace {

// Every wait of the real transport cut to 1.5 s, so a silent server times out quickly.
class ShortWaitTransport : public MailTransport {
public:
    ShortWaitTransport() : _inner(default_mail_transport_factory()()) {}
    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override {
        _inner->open(host, port, implicit_tls, std::min(timeout_ms, kWait));
    }
    void start_tls(const QString &host, int timeout_ms) override { _inner->start_tls(host, std::min(timeout_ms, kWait)); }
    QByteArray read_some(int timeout_ms) override { return _inner->read_some(std::min(timeout_ms, kWait)); }
    qint64 bytes_pending() override { return _inner->bytes_pending(); }
    void write_all(const QByteArray &data, int timeout_ms) override { _inner->write_all(data, std::min(timeout_ms, kWait)); }
    void close() noexcept override { _inner->close(); }

private:
    static constexpr int kWait = 1500;
    std::unique_ptr<MailTransport> _inner;
};

// Accepts connections and never says a word.
class SilentServer : public QTcpServer {
public:
    SilentServer() {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                ++accepted;
                sockets << socket;
                connect(socket, &QTcpSocket::disconnected, this, [this] { ++closed; });
            }
        });
    }
    // Hangs up on every client, which then fails at once instead of at its time-out.
    void hang_up() {
        for (QTcpSocket *socket : std::as_const(sockets))
            if (socket) socket->abort();
    }
    int accepted = 0;
    int closed = 0;
    QList<QPointer<QTcpSocket>> sockets;
};

Workflow named_workflow(const QString &name) {
    Workflow workflow;
    workflow.name = name;
    workflow.config["trigger"]["mode"] = "manual";
    return workflow;
}

MailTemplate variant(const QString &name, const QString &lang, bool is_default, const QString &subject = "S") {
    MailTemplate model;
    model.name = name;
    model.lang_code = lang;
    model.is_default_language = is_default;
    model.subject_template = subject;
    return model;
}

QString row_title(QListWidget *list, int row) { return list->item(row)->text().section(QLatin1Char('\n'), 0, 0); }

void select_row(QListWidget *list, const QString &title) {
    for (int row = 0; row < list->count(); ++row)
        if (row_title(list, row) == title) list->setCurrentRow(row);
}

void select_rows(QListWidget *list, const QStringList &titles) {
    list->clearSelection();
    for (int row = 0; row < list->count(); ++row)
        if (titles.contains(row_title(list, row))) list->item(row)->setSelected(true);
}

// A file in a watched folder that stopped changing a minute ago.
bool write_settled_file(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("order") != 5 || !file.flush()) return false;
    return file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
}

}  // namespace

class RecordActionsTest : public QObject {
    Q_OBJECT

    ScriptedDialogs dialogs;
    test::SmtpTestServer smtp;
    test::ImapTestServer imap;

private Q_SLOTS:
    void initTestCase() {
        set_dialog_service(&dialogs);
        QCOMPARE(test::trust_test_ca(), QString());
        QCOMPARE(smtp.start(), QString());
        QCOMPARE(imap.start(), QString());
    }
    void cleanupTestCase() { set_dialog_service(nullptr); }
    void init() { dialogs.clear(); }

    void profile_editor_saves_before_deleting_turned_off_service() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        SMTPAccount out = smtp.account("plain");
        out.name = "Office";
        IMAPAccount in = imap.account(imap.add_user());
        in.name = "Office";
        window.services().mail_profile_repository->save_profile(out, in);
        SMTPAccount other = out;
        other.name = "Taken";
        window.services().mail_profile_repository->save_profile(other, std::nullopt);
        window.refresh_all();
        select_row(test::profiles_page(window)->browser->list_widget, "Office");

        // The edited profile is renamed onto another profile's name with incoming mail off:
        // the save is refused and the IMAP account is still there.
        editors.profile = [](const std::optional<SMTPAccount> &smtp_account, const std::optional<IMAPAccount> &) {
            ProfileEditorResult result{QStringLiteral("smtp"), smtp_account, std::nullopt};
            result.smtp->name = "Taken";
            return std::optional(result);
        };
        test::profiles_page(window)->browser->edit_button->click();
        QCOMPARE(editors.requests.back(), QStringLiteral("profile:both:edit"));
        QCOMPARE(dialogs.messages.back().icon, QMessageBox::Critical);
        QCOMPARE(window.services().storage->list_imap_accounts().size(), size_t(1));

        editors.profile = [](const std::optional<SMTPAccount> &smtp_account, const std::optional<IMAPAccount> &) {
            ProfileEditorResult result{QStringLiteral("smtp"), smtp_account, std::nullopt};
            result.smtp->sender_email = "new@example.test";
            return std::optional(result);
        };
        test::profiles_page(window)->browser->edit_button->click();
        QVERIFY(window.services().storage->list_imap_accounts().empty());
        QCOMPARE(window.services().storage->list_smtp_accounts().front().sender_email, QStringLiteral("new@example.test"));
        QCOMPARE(test::controller<ProfilesController>(window).selected()->profile_name, QStringLiteral("Office"));

        // A new profile opens in create mode; an editor that throws ends in a box, not a crash.
        editors.profile = [](const auto &, const auto &) -> std::optional<ProfileEditorResult> {
            throw AppError("The editor broke.");
        };
        test::profiles_page(window)->browser->add_button->click();
        QCOMPARE(editors.requests.back(), QStringLiteral("profile:both:create"));
        QCOMPARE(dialogs.last_text(), QStringLiteral("The editor broke."));
    }

    void guarded_deletes_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("profiles") << "profiles";
        QTest::newRow("template sets") << "templates";
        QTest::newRow("address books") << "books";
    }

    // Three selected, one used by a workflow: a warning with that one, then a question for two.
    void guarded_deletes() {
        QFETCH(QString, kind);
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        Workflow user = named_workflow("Billing");
        QListWidget *list = nullptr;
        QPushButton *button = nullptr;
        QString warning;
        QString question;
        std::function<int()> remaining;
        for (const char *name : {"Alpha", "Beta", "Gamma"}) {
            if (kind == "profiles") {
                SMTPAccount account = smtp.account("plain");
                account.name = name;
                window.services().mail_profile_repository->save_profile(account, std::nullopt);
                if (name == QLatin1String("Beta")) user.smtp_account_id = window.services().storage->list_smtp_accounts()[1].id;
            } else if (kind == "templates") {
                const qint64 id = window.services().storage->save_mail_template(variant(name, "en", true));
                window.services().storage->save_mail_template(variant(name, "de", false));
                if (name == QLatin1String("Beta")) user.config["template"]["template_id"] = id;
            } else {
                AddressBook book;
                book.name = name;
                const qint64 id = window.services().storage->save_address_book(book);
                if (name == QLatin1String("Beta")) user.config["recipients"]["address_book_id"] = id;
            }
        }
        window.services().storage->save_workflow(user);
        if (kind == "profiles") {
            list = test::profiles_page(window)->browser->list_widget;
            button = test::profiles_page(window)->delete_selected_button;
            warning = "Some profiles are still used by workflows and were not deleted:\n\nBeta: Billing";
            question = "Delete 2 selected email profiles?";
            remaining = [&] { return int(window.services().mail_profile_repository->list_profiles().size()); };
        } else if (kind == "templates") {
            list = test::templates_page(window)->browser->list_widget;
            button = test::templates_page(window)->delete_selected_button;
            warning = "Some templates are still used by workflows and were not deleted:\n\nBeta: Billing";
            question = "Delete 2 selected template sets?";
            remaining = [&] { return int(window.services().storage->list_mail_templates().size()); };
        } else {
            list = test::address_books_page(window)->browser->list_widget;
            button = test::address_books_page(window)->delete_selected_button;
            warning = "Some address books are still used by workflows and were not deleted:\n\nBeta: Billing";
            question = "Delete 2 selected address books?";
            remaining = [&] { return int(window.services().storage->list_address_books().size()); };
        }
        window.refresh_all();
        list->setCurrentRow(0);
        select_rows(list, {"Alpha", "Beta", "Gamma"});
        dialogs.answers = {false};
        button->click();
        QCOMPARE(dialogs.messages.back().icon, QMessageBox::Warning);
        QCOMPARE(dialogs.messages.back().text, warning);
        QCOMPARE(dialogs.questions, QStringList{question});
        QCOMPARE(remaining(), kind == "templates" ? 6 : 3);

        dialogs.answers = {true};
        button->click();
        QCOMPARE(remaining(), kind == "templates" ? 2 : 1);

        // Only used ones selected: the warning and no question.
        dialogs.clear();
        select_rows(list, {"Beta"});
        button->click();
        QCOMPARE(dialogs.messages.size(), size_t(1));
        QVERIFY(dialogs.questions.isEmpty());
    }

    // A template's binding keeps no book from being deleted, but the user is told: the book's
    // details list the bound templates, and so does the question before the delete.
    void address_book_bound_to_templates() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        Storage &storage = *window.services().storage;
        std::map<QString, qint64> books;
        for (const char *name : {"Customers", "Empty", "Suppliers"}) {
            AddressBook book;
            book.name = name;
            books[name] = storage.save_address_book(book);
        }
        for (const auto &[name, lang, book] : {std::tuple("Welcome", "en", "Customers"), std::tuple("Welcome", "de", "Customers"),
                                               std::tuple("Offer", "en", "Customers"), std::tuple("Order", "en", "Suppliers")}) {
            MailTemplate bound = variant(name, lang, QLatin1String(lang) == QLatin1String("en"));
            bound.address_book_id = books.at(book);
            storage.save_mail_template(bound);
        }
        window.refresh_all();
        QListWidget *list = test::address_books_page(window)->browser->list_widget;
        list->setCurrentRow(0);  // Customers
        const QString details = test::address_books_page(window)->browser->detail_text->toPlainText();
        QVERIFY2(details.endsWith("Dependencies\nNo workflow dependencies\n\nBound mail templates\nOffer\nWelcome"),
                 qPrintable(details));
        list->setCurrentRow(1);  // Empty
        QVERIFY2(test::address_books_page(window)->browser->detail_text->toPlainText().endsWith(
                     "Bound mail templates\nNo mail templates are bound to this address book."),
                 qPrintable(test::address_books_page(window)->browser->detail_text->toPlainText()));

        select_rows(list, {"Customers", "Empty"});
        dialogs.answers = {true};
        test::address_books_page(window)->delete_selected_button->click();
        QCOMPARE(dialogs.questions,
                 QStringList{"Delete 2 selected address books?\n\nMail templates bound to an address book being deleted "
                             "will be left without one:\nCustomers: Offer, Welcome"});
        QVERIFY(dialogs.messages.empty());  // information, no block
        QCOMPARE(storage.list_address_books().size(), size_t(1));
        QCOMPARE(storage.list_mail_templates().size(), size_t(4));
    }

    void profile_connection_test_against_servers() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        SMTPAccount out = smtp.account("starttls");
        out.name = "Both";
        IMAPAccount in = imap.account(imap.add_user());
        in.name = "Both";
        window.services().mail_profile_repository->save_profile(out, in);
        IMAPAccount only_in = imap.account(imap.add_user());
        only_in.name = "Incoming";
        window.services().mail_profile_repository->save_profile(std::nullopt, only_in);
        SMTPAccount refused = smtp.account("starttls", test::SmtpTestServer::USER, "wrong");
        refused.name = "Wrong";
        IMAPAccount never = imap.account(imap.add_user());
        never.name = "Wrong";
        never.port = 1;  // would fail differently if it were tried
        window.services().mail_profile_repository->save_profile(refused, never);
        window.refresh_all();

        struct Case {
            const char *profile;
            QMessageBox::Icon icon;
            QString text;
        };
        const Case cases[] = {
            {"Both", QMessageBox::Information, window.services().mail_service->test_smtp(out) + "\n" + window.services().mail_service->test_imap(in)},
            {"Incoming", QMessageBox::Information, window.services().mail_service->test_imap(only_in)},
            {"Wrong", QMessageBox::Critical, [&] {
                 try {
                     window.services().mail_service->test_smtp(refused);
                 } catch (const std::exception &error) {
                     return error_text(error);
                 }
                 return QString();
             }()},
        };
        for (const Case &test_case : cases) {
            dialogs.clear();
            select_row(test::profiles_page(window)->browser->list_widget, test_case.profile);
            test::profiles_page(window)->test_button->click();
            // A second click while the first test runs starts nothing.
            test::controller<ProfilesController>(window).test_selected();
            QVERIFY(!test::profiles_page(window)->test_button->isEnabled());
            QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Testing SMTP and IMAP accounts..."));
            QTRY_COMPARE_WITH_TIMEOUT(dialogs.messages.size(), size_t(1), 30000);
            QCOMPARE(dialogs.messages.front().icon, test_case.icon);
            QCOMPARE(dialogs.messages.front().text, test_case.text);
            QVERIFY(test::profiles_page(window)->test_button->isEnabled());
            QVERIFY(window.statusBar()->currentMessage().isEmpty());
        }
        QCOMPARE(test::controller<ProfilesController>(window).test_request_count(), 3);
        // A late answer to an earlier request is dropped.
        test::controller<ProfilesController>(window).on_test_finished(2, true, "late");
        QCOMPARE(dialogs.messages.size(), size_t(1));
    }

    void workflow_editor_inputs_and_save() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        SMTPAccount out = smtp.account("plain");
        out.name = "Office";
        out.sender_email = "  office@example.test ";
        out.is_default = true;
        IMAPAccount in = imap.account(imap.add_user());
        in.name = "Office";
        in.is_default = true;
        window.services().mail_profile_repository->save_profile(out, in);
        const qint64 smtp_id = *window.services().storage->list_smtp_accounts().front().id;
        const qint64 imap_id = *window.services().storage->list_imap_accounts().front().id;
        const qint64 de_id = window.services().storage->save_mail_template(variant("Brief", "de", true));
        const qint64 en_id = window.services().storage->save_mail_template(variant("Brief", "en", false));
        const qint64 xx_id = window.services().storage->save_mail_template(variant("Aaa", "xx", true));
        AddressBook book;
        book.name = "Clients";
        book.columns_json = R"(["email", " ", "lang_code", 5])";
        book.entries_json = R"([{"email": "a@example.test"}, "not a row", 3])";
        const qint64 book_id = window.services().storage->save_address_book(book);
        Workflow stored = named_workflow("Letters");
        stored.config["template"] = {{"template_id", en_id}};
        stored.config["runtime"] = {{"processed", {{"a", 1}}}};
        stored.last_status = "success";
        stored.last_run_at = "2026-01-01 10:00:00";
        const qint64 workflow_id = window.services().storage->save_workflow(stored);
        window.services().storage->save_workflow(named_workflow("Nightly"));
        window.refresh_all();
        select_row(test::workflows_page(window)->browser->list_widget, "Letters");

        // The editor returns the edit; meanwhile a run stored newer memory.
        editors.workflow = [&](const std::optional<Workflow> &opened) {
            Workflow after_run = *window.services().storage->get_workflow(workflow_id);
            after_run.config["runtime"] = {{"processed", {{"a", 1}, {"b", 2}}}};
            after_run.last_status = "warning";
            window.services().storage->save_workflow(after_run);
            Workflow edited = *opened;
            edited.name = " Letters 2 ";
            edited.config.erase("runtime");
            edited.last_status = "idle";
            return std::optional(edited);
        };
        test::workflows_page(window)->browser->edit_button->click();
        QVERIFY(test::editor_data_read<WorkflowsController>(window));
        const WorkflowEditorInputs &inputs = editors.inputs;
        QCOMPARE(inputs.smtp_choices, (IdChoices{{smtp_id, "Office"}}));
        QCOMPARE(inputs.smtp_sender_emails.at(smtp_id), QStringLiteral("office@example.test"));
        QVERIFY(inputs.has_default_mail_profile_smtp);
        QCOMPARE(inputs.imap_choices, (IdChoices{{imap_id, "Office"}}));
        // A new workflow starts on the default profile's accounts.
        QCOMPARE(inputs.default_smtp_account_id, std::optional<qint64>(smtp_id));
        QCOMPARE(inputs.default_imap_account_id, std::optional<qint64>(imap_id));
        QCOMPARE(inputs.mail_template_choices, (IdChoices{{xx_id, "Aaa"}, {de_id, "Brief"}}));
        QCOMPARE(inputs.mail_template_language_choices.at(de_id),
                 (LanguageChoices{{"address_book_lang", "Address book language (fallback: German (de))"},
                                  {"de", "German (de)  default"},
                                  {"en", "English (en)"}}));
        QCOMPARE(inputs.mail_template_language_choices.at(xx_id),
                 (LanguageChoices{{"address_book_lang", "Address book language (fallback: xx)"}, {"xx", "xx  default"}}));
        QCOMPARE(inputs.address_book_choices, (IdChoices{{book_id, "Clients"}}));
        QCOMPARE(inputs.address_book_columns.at(book_id), QStringList({"email", "lang_code", "5"}));
        QCOMPARE(inputs.address_book_rows.at(book_id).size(), size_t(1));
        QCOMPARE(inputs.other_workflow_names, QStringList({"Nightly"}));  // the editor refuses these names
        // The opened record: default accounts and the set's default variant, in memory only.
        QCOMPARE(editors.workflow_opened->smtp_account_id, OptionalId(smtp_id));
        QCOMPARE(editors.workflow_opened->imap_account_id, OptionalId(imap_id));
        QCOMPARE(editors.workflow_opened->config["template"]["template_id"].get<qint64>(), de_id);
        QCOMPARE(editors.workflow_opened->config["template"]["language_mode"].get<QString>(), QStringLiteral("en"));

        const Workflow saved = *window.services().storage->get_workflow(workflow_id);
        QCOMPARE(saved.name, QStringLiteral(" Letters 2 "));
        QCOMPARE(saved.smtp_account_id, OptionalId(smtp_id));
        QCOMPARE(saved.config["runtime"]["processed"].size(), size_t(2));
        QCOMPARE(saved.last_status, QStringLiteral("warning"));
        QCOMPARE(saved.last_run_at, QStringLiteral("2026-01-01 10:00:00"));
        QCOMPARE(test::controller<WorkflowsController>(window).selected()->id, OptionalId(workflow_id));

        // Cancelled: nothing stored.
        editors.workflow = nullptr;
        test::controller<WorkflowsController>(window).edit(std::nullopt);
        QVERIFY(test::editor_data_read<WorkflowsController>(window));
        QCOMPARE(editors.requests.back(), QStringLiteral("workflow:new"));
        QVERIFY(!editors.workflow_opened);
        QCOMPARE(window.services().storage->list_workflows().size(), size_t(2));
    }

    // The scanner the window hands the workflow editors lists as a worker job: it returns at
    // once, the window keeps running its events, and the answer reaches the asking editor.
    void folder_scan() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        const QString user = imap.add_user();
        for (const char *folder : {"Zeta", "alpha", "Archive"}) imap.create_folder(user, folder);
        IMAPAccount account = imap.account(user);
        account.name = "Mailbox";
        window.services().mail_profile_repository->save_profile(std::nullopt, account);
        const qint64 id = *window.services().storage->list_imap_accounts().front().id;
        test::controller<WorkflowsController>(window).edit(std::nullopt);
        QVERIFY(test::editor_data_read<WorkflowsController>(window));
        QVERIFY(editors.folder_scanner);
        const ImapFolderScanner scanner = editors.folder_scanner;

        QObject editor;
        QList<FolderScan> answers;
        const auto start_scan = [&](qint64 account_id, QObject *context) {
            scanner(account_id, context, [&](const FolderScan &scan) { answers << scan; });
        };
        start_scan(id, &editor);
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 30000);
        QVERIFY(!answers[0].error);
        QCOMPARE(answers[0].folders, QStringList({"alpha", "Archive", "INBOX", "Zeta"}));

        answers.clear();
        start_scan(id + 100, &editor);
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers[0].error.value_or(QString()), QStringLiteral("Choose an IMAP account before scanning folders."));

        // A silent server: the scan returns at once, the window keeps running its events, and
        // the scan ends with the transport's time-out error.
        SilentServer silent;
        IMAPAccount quiet = account;
        quiet.name = "Quiet";
        quiet.host = "localhost";
        quiet.port = silent.serverPort();
        window.services().mail_profile_repository->save_profile(std::nullopt, quiet);
        qint64 quiet_id = 0;
        for (const IMAPAccount &stored : window.services().storage->list_imap_accounts())
            if (stored.name == QLatin1String("Quiet")) quiet_id = *stored.id;
        MailServiceOptions options = test::reader_options();
        options.transport_factory = [] { return std::make_unique<ShortWaitTransport>(); };
        window.services().mail_service = std::make_unique<MailService>(english_translate(), english_format_translation(), options);
        QString direct;
        try {
            window.services().mail_service->list_imap_folders(quiet);
        } catch (const std::exception &error) {
            direct = error_text(error);
        }
        QVERIFY(!direct.isEmpty());
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(50);
        answers.clear();
        start_scan(quiet_id, &editor);
        QVERIFY(answers.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 30000);
        QCOMPARE(answers[0].error.value_or(QString()), direct);
        QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));

        // Cancelled from the progress dialog: the editor gets the cancel text at once, the
        // listing ends on its own and its late answer is dropped.
        answers.clear();
        const int accepted = silent.accepted;
        start_scan(quiet_id, &editor);
        QProgressDialog *shown = nullptr;
        for (auto *progress : window.findChildren<QProgressDialog *>())
            if (progress->isVisible()) shown = progress;
        QVERIFY(shown);
        QCOMPARE(shown->windowModality(), Qt::WindowModal);
        for (auto *button : shown->findChildren<QPushButton *>()) button->click();
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers[0].error.value_or(QString()), QStringLiteral("The folder scan was cancelled."));
        QTRY_VERIFY_WITH_TIMEOUT(silent.accepted > accepted, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(silent.closed, silent.accepted, 10000);
        QVERIFY(WorkerJobs::instance().wait_for_all(10000));
        QCoreApplication::processEvents();
        QCOMPARE(answers.size(), 1);

        // An editor closed while its scan runs gets no answer.
        answers.clear();
        auto *closing = new QObject;
        start_scan(quiet_id, closing);
        delete closing;
        QTRY_VERIFY_WITH_TIMEOUT(silent.accepted > accepted + 1, 10000);
        QVERIFY(WorkerJobs::instance().wait_for_all(10000));
        QCoreApplication::processEvents();
        QVERIFY(answers.isEmpty());
    }

    void run_now_reset_duplicate_and_delete() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        QTemporaryDir files;
        SMTPAccount out = smtp.account("plain");
        out.name = "Office";
        window.services().mail_profile_repository->save_profile(out, std::nullopt);
        MailTemplate mail = variant("Invoice mail", "en", true, "File {filename}");
        mail.plain_text_template = "Attached.";
        const qint64 template_id = window.services().storage->save_mail_template(mail);
        Workflow workflow;
        workflow.name = "Invoices";
        workflow.category = CATEGORY_SEND_FOLDER;
        workflow.smtp_account_id = window.services().storage->list_smtp_accounts().front().id;
        workflow.config["trigger"]["folder_path"] = files.path();
        workflow.config["filters"]["stable_seconds"] = 0;
        workflow.config["recipients"]["to"] = "client@example.test";
        workflow.config["template"]["template_id"] = template_id;
        workflow.config["actions"]["send_delay_ms"] = 0;
        const qint64 workflow_id = window.services().storage->save_workflow(workflow);
        window.services().storage->save_workflow(named_workflow("Invoices Copy"));
        QVERIFY(write_settled_file(files.filePath("order-1.txt")));
        window.refresh_all();
        select_row(test::workflows_page(window)->browser->list_widget, "Invoices");
        QCOMPARE(test::controller<WorkflowsController>(window).selected()->id, OptionalId(workflow_id));

        smtp.clear();
        test::workflows_page(window)->run_button->click();
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Running Invoices"));
        QVERIFY(test::controller<WorkflowsController>(window).running_names().count("Invoices"));
        QTRY_VERIFY_WITH_TIMEOUT(test::controller<WorkflowsController>(window).running_names().empty(), 30000);
        QCOMPARE(smtp.received().size(), size_t(1));
        QCOMPARE(window.services().storage->get_workflow(workflow_id)->last_status, QStringLiteral("success"));
        QCOMPARE(window.services().storage->count_workflow_runs(workflow_id), 1);

        // Duplicate: a free copy name, disabled, no run memory.
        select_row(test::workflows_page(window)->browser->list_widget, "Invoices");
        test::workflows_page(window)->duplicate_button->click();
        std::optional<Workflow> copy;
        for (const Workflow &stored : window.services().storage->list_workflows())
            if (stored.name == QLatin1String("Invoices Copy 2")) copy = stored;
        QVERIFY(copy);
        QVERIFY(!copy->enabled);
        QVERIFY(!copy->config.contains("runtime"));
        QCOMPARE(copy->last_status, QStringLiteral("idle"));
        QCOMPARE(copy->config["trigger"]["folder_path"].get<QString>(), files.path());

        // Reset asks first; No changes nothing, Yes clears memory, status and history.
        select_row(test::workflows_page(window)->browser->list_widget, "Invoices");
        dialogs.answers = {false, true};
        test::workflows_page(window)->reset_button->click();
        QVERIFY(window.services().storage->get_workflow(workflow_id)->config.contains("runtime"));
        test::workflows_page(window)->reset_button->click();
        QVERIFY(dialogs.questions.back().startsWith("Reset this workflow?\n\n"));
        QTRY_COMPARE(window.services().storage->count_workflow_runs(workflow_id), 0);
        const Workflow reset = *window.services().storage->get_workflow(workflow_id);
        QVERIFY(!reset.config.contains("runtime"));
        QCOMPARE(reset.last_status, QStringLiteral("idle"));
        QVERIFY(reset.last_run_at.isEmpty());
        QCOMPARE(window.services().storage->count_workflow_runs(workflow_id), 0);
        QCOMPARE(test::controller<WorkflowsController>(window).selected()->name, QStringLiteral("Invoices"));

        // Delete of two selected workflows asks with the count.
        dialogs.answers = {true};
        select_rows(test::workflows_page(window)->browser->list_widget, {"Invoices Copy", "Invoices Copy 2"});
        test::workflows_page(window)->delete_selected_button->click();
        QCOMPARE(dialogs.questions.back(), QStringLiteral("Delete 2 selected workflows?"));
        QCOMPARE(window.services().storage->list_workflows().size(), size_t(1));
    }

    // A run held on a server that never greets: while it lasts, Reset and Delete are refused
    // with a message and change nothing; once the server hangs up the run ends and both work.
    void reset_and_delete_wait_for_a_running_workflow() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        SilentServer silent;
        QTemporaryDir files;
        SMTPAccount out = smtp.account("plain");
        out.name = "Quiet";
        out.port = silent.serverPort();
        window.services().mail_profile_repository->save_profile(out, std::nullopt);
        MailTemplate mail = variant("Invoice mail", "en", true, "File {filename}");
        Workflow workflow;
        workflow.name = "Invoices";
        workflow.category = CATEGORY_SEND_FOLDER;
        workflow.smtp_account_id = window.services().storage->list_smtp_accounts().front().id;
        workflow.config["trigger"]["mode"] = "manual";
        workflow.config["trigger"]["folder_path"] = files.path();
        workflow.config["filters"]["stable_seconds"] = 0;
        workflow.config["recipients"]["to"] = "client@example.test";
        workflow.config["template"]["template_id"] = window.services().storage->save_mail_template(mail);
        workflow.last_status = "success";
        workflow.last_run_at = "2026-01-01 10:00:00";
        const qint64 workflow_id = window.services().storage->save_workflow(workflow);
        Workflow beside = workflow;  // on the same folder
        beside.id.reset();
        beside.name = "Invoices Too";
        window.services().storage->save_workflow(beside);
        QVERIFY(write_settled_file(files.filePath("order-1.txt")));
        window.refresh_all();
        select_row(test::workflows_page(window)->browser->list_widget, "Invoices");

        test::workflows_page(window)->run_button->click();
        QTRY_COMPARE_WITH_TIMEOUT(silent.accepted, 1, 10000);
        QVERIFY(window.services().automation_service->is_running(workflow_id));

        // Run now refused: a workflow on the busy folder is not shown running; a second press
        // for the one running leaves it marked until its run ends.
        const auto &running = test::controller<WorkflowsController>(window).running_names();
        select_row(test::workflows_page(window)->browser->list_widget, "Invoices Too");
        test::workflows_page(window)->run_button->click();
        QTRY_COMPARE(dialogs.last_text(),
                     QStringLiteral("Invoices Too was not started: it shares a folder with Invoices, which is running."));
        QVERIFY(!running.count("Invoices Too"));
        QVERIFY(running.count("Invoices"));
        select_row(test::workflows_page(window)->browser->list_widget, "Invoices");
        test::workflows_page(window)->run_button->click();
        QTRY_COMPARE(dialogs.last_text(), QStringLiteral("Invoices is already running."));
        QVERIFY(running.count("Invoices"));
        dialogs.messages.clear();
        const QString refusal =
            QStringLiteral("Invoices is running. Wait until the run has finished, then try again.");
        dialogs.answers = {true, true};
        test::workflows_page(window)->reset_button->click();
        QCOMPARE(dialogs.last_text(), refusal);
        QCOMPARE(dialogs.messages.back().icon, QMessageBox::Information);
        dialogs.messages.clear();
        select_rows(test::workflows_page(window)->browser->list_widget, {"Invoices"});
        test::workflows_page(window)->delete_selected_button->click();
        QCOMPARE(dialogs.last_text(), refusal);
        QCOMPARE(dialogs.questions, QStringList());
        const std::optional<Workflow> kept = window.services().storage->get_workflow(workflow_id);
        QVERIFY(kept);
        QCOMPARE(kept->last_run_at, QStringLiteral("2026-01-01 10:00:00"));

        silent.hang_up();
        QTRY_VERIFY_WITH_TIMEOUT(!window.services().automation_service->is_running(workflow_id), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(test::controller<WorkflowsController>(window).running_names().empty(), 10000);
        QCOMPARE(window.services().storage->count_workflow_runs(workflow_id), 1);
        select_row(test::workflows_page(window)->browser->list_widget, "Invoices");
        test::workflows_page(window)->reset_button->click();
        QVERIFY(dialogs.questions.back().startsWith("Reset this workflow?"));
        QTRY_COMPARE(window.services().storage->count_workflow_runs(workflow_id), 0);
        test::workflows_page(window)->delete_selected_button->click();
        QVERIFY(!window.services().storage->get_workflow(workflow_id));
    }

    void template_set_save_is_all_or_nothing() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        window.services().storage->save_mail_template(variant("Invoice", "en", true));
        window.services().storage->save_mail_template(variant("Invoice", "de", false));
        window.services().storage->save_mail_template(variant("Reminder", "en", true));
        window.refresh_all();
        select_row(test::templates_page(window)->browser->list_widget, "Invoice");
        const auto stored_rows = [&] {
            QStringList rows;
            for (const MailTemplate &t : window.services().storage->list_mail_templates())
                rows << QStringLiteral("%1/%2/%3").arg(t.name, t.lang_code).arg(t.is_default_language);
            return rows;
        };
        const QStringList before = stored_rows();

        struct Case {
            const char *what;
            std::function<void(std::vector<MailTemplate> &)> edit;
            QString message;
        };
        const Case cases[] = {
            {"renamed onto another set", [](auto &set) { for (auto &t : set) t.name = "reminder "; },
             "A mail template named 'reminder' already exists."},
            {"second variant fails", [](auto &set) { set[1].lang_code = " EN"; },
             "A mail template language 'en' already exists for 'Invoice'."},
            {"new variant without language", [](auto &set) { set.push_back(variant("Invoice", "", false)); },
             "Mail template language code is required."},
        };
        for (const Case &test_case : cases) {
            dialogs.clear();
            editors.mail_template = [&](const std::optional<MailTemplate> &) {
                std::vector<MailTemplate> set = test::controller<TemplatesController>(window).variants(test::controller<TemplatesController>(window).selected());
                test_case.edit(set);
                return std::optional(set);
            };
            test::templates_page(window)->browser->edit_button->click();
            QVERIFY(test::editor_data_read<TemplatesController>(window));
            QCOMPARE(dialogs.last_text(), test_case.message);
            QCOMPARE(stored_rows(), before);
        }

        // A good edit renames the whole set and selects it by its new name.
        editors.mail_template = [&](const std::optional<MailTemplate> &) {
            std::vector<MailTemplate> set = test::controller<TemplatesController>(window).variants(test::controller<TemplatesController>(window).selected());
            for (auto &t : set) t.name = "Bill";
            return std::optional(set);
        };
        test::templates_page(window)->browser->edit_button->click();
        QVERIFY(test::editor_data_read<TemplatesController>(window));
        QCOMPARE(stored_rows(), QStringList({"Bill/en/1", "Bill/de/0", "Reminder/en/1"}));
        QCOMPARE(test::controller<TemplatesController>(window).selected()->name, QStringLiteral("Bill"));
    }

    // The workflow editor, the template editor and the template preview need every address
    // book, read whole: on a worker, so the window answers meanwhile. Asked again before the
    // read ends, nothing more opens; the template editor is handed each book's first entry only.
    void editors_read_address_books_on_a_worker_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("workflow editor") << "workflow";
        QTest::newRow("template editor") << "template";
        QTest::newRow("template preview") << "preview";
    }
    void editors_read_address_books_on_a_worker() {
        QFETCH(QString, action);
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        AddressBook book;
        book.name = "Clients";
        book.columns_json = R"(["name", "email"])";
        book.entries_json = R"(["not a row", {"name": "Ann", "email": "ann@example.test"}, {"name": "Bo"}])";
        const qint64 book_id = window.services().storage->save_address_book(book);
        MailTemplate bound = variant("Invoice", "en", true, "Hi {name}");
        bound.address_book_id = book_id;
        window.services().storage->save_mail_template(bound);
        window.refresh_all();
        select_row(test::templates_page(window)->browser->list_widget, "Invoice");
        QString previewed;
        dialogs.on_exec = [&](QDialog &dialog) {
            if (auto *preview = qobject_cast<TemplatePreviewDialog *>(&dialog)) previewed = preview->subject_label->text();
            return int(QDialog::Rejected);
        };
        const auto act = [&] {
            if (action == "workflow") test::controller<WorkflowsController>(window).edit(std::nullopt);
            else if (action == "template") test::controller<TemplatesController>(window).edit(std::nullopt);
            else test::controller<TemplatesController>(window).preview_selected();
        };

        act();
        act();
        QVERIFY(editors.requests.isEmpty());
        QVERIFY(dialogs.titles.isEmpty());
        QVERIFY(action == "workflow" ? test::editor_data_read<WorkflowsController>(window)
                                     : test::editor_data_read<TemplatesController>(window));
        QCOMPARE(editors.requests.size() + dialogs.titles.size(), qsizetype(1));
        QVERIFY(dialogs.messages.empty());
        if (action == "workflow") {
            QCOMPARE(editors.inputs.address_book_choices, (IdChoices{{book_id, "Clients"}}));
            QCOMPARE(editors.inputs.address_book_rows.at(book_id).size(), size_t(2));
        } else if (action == "template") {
            QCOMPARE(editors.template_address_books.size(), size_t(1));
            QCOMPARE(editors.template_address_books[0].columns_json, book.columns_json);
            QCOMPARE(editors.template_address_books[0].entries_json,
                     QStringLiteral(R"([{"name": "Ann", "email": "ann@example.test"}])"));
        } else {
            QCOMPARE(previewed, QStringLiteral("Subject: Hi Ann"));
        }
    }

    // The template editor previews a book's first entry from the start of the book alone: a
    // break far behind it, which a read of the whole book would find, is never seen.
    void template_editor_reads_the_start_of_a_large_book() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        std::string entries = R"([{"name": "Ann", "email": "ann@example.test"})";
        for (int i = 1; i < 20000; ++i)
            entries += QStringLiteral(R"(, {"name": "Row %1", "email": "row%1@example.test"})").arg(i).toStdString();
        entries += "]";
        AddressBook book;
        book.name = "Large";
        book.columns_json = R"(["name", "email"])";
        const qint64 book_id = window.services().storage->save_address_book(book, entries);
        const QString path = database_path();
        storage_test::exec(path, QStringLiteral("UPDATE address_books SET entries_json = substr(entries_json, 1, "
                                                "length(entries_json) - 1) || ', broken' WHERE id = %1").arg(book_id));
        storage_test::exec(path, QStringLiteral("INSERT OR REPLACE INTO address_book_sizes VALUES (%1, 20000)").arg(book_id));

        test::controller<TemplatesController>(window).edit(std::nullopt);
        QVERIFY(test::editor_data_read<TemplatesController>(window));
        QCOMPARE(editors.requests, QStringList({"template:new"}));
        QCOMPARE(editors.template_address_books.size(), size_t(1));
        QCOMPARE(editors.template_address_books[0].entries_json,
                 QStringLiteral(R"([{"name": "Ann", "email": "ann@example.test"}])"));
    }

    void template_duplicate_and_preview() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        AddressBook book;
        book.name = "Clients";
        book.columns_json = R"(["email", "lang_code", "dd"])";
        book.entries_json = R"([{"email": "a@example.test", "lang_code": "en", "dd": "from the book"}])";
        const qint64 book_id = window.services().storage->save_address_book(book);
        MailTemplate en = variant("Invoice", "en", true, "Day {dd}\n  of\nmonth");
        en.address_book_id = book_id;
        en.body_html = "<p>Hello</p>";
        window.services().storage->save_mail_template(en);
        MailTemplate pl = variant("Invoice", "pl", false, "");
        window.services().storage->save_mail_template(pl);
        MailTemplate de = variant("Invoice", "de", false, "Tag {dd}");
        de.address_book_id = book_id;
        window.services().storage->save_mail_template(de);
        window.refresh_all();

        select_row(test::templates_page(window)->browser->list_widget, "Invoice");
        test::templates_page(window)->duplicate_button->click();
        select_row(test::templates_page(window)->browser->list_widget, "Invoice");
        test::templates_page(window)->duplicate_button->click();
        QStringList names;
        for (const MailTemplate &t : window.services().storage->list_mail_templates()) names << t.name + "/" + t.lang_code;
        QVERIFY(names.contains("Invoice Copy/en") && names.contains("Invoice Copy/pl") && names.contains("Invoice Copy/de"));
        QVERIFY(names.contains("Invoice Copy 2/de"));
        QCOMPARE(window.services().storage->list_mail_templates().size(), size_t(9));
        // Preview: the empty Polish variant is left out; the book's "dd" wins over the date.
        select_row(test::templates_page(window)->browser->list_widget, "Invoice");
        QStringList languages;
        QString subject;
        dialogs.on_exec = [&](QDialog &dialog) {
            auto *preview = qobject_cast<TemplatePreviewDialog *>(&dialog);
            if (!preview) return int(QDialog::Rejected);
            for (int i = 0; i < preview->language_combo->count(); ++i) languages << preview->language_combo->itemText(i);
            subject = preview->subject_label->text();
            preview->language_combo->setCurrentIndex(1);
            subject += " | " + preview->subject_label->text();
            return int(QDialog::Accepted);
        };
        test::templates_page(window)->preview_button->click();
        QVERIFY(test::editor_data_read<TemplatesController>(window));
        QCOMPARE(dialogs.titles.back(), QStringLiteral("Template Preview - Invoice"));
        QCOMPARE(languages, QStringList({"English (en)  Default", "German (de)"}));
        QCOMPARE(subject, QStringLiteral("Subject: Day from the book of month | Subject: Tag from the book"));
    }

    void address_book_editor_and_csv_import() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        AddressBook first;
        first.name = "Clients";
        window.services().storage->save_address_book(first);
        AddressBook second;
        second.name = "Suppliers";
        window.services().storage->save_address_book(second);
        window.refresh_all();
        select_row(test::address_books_page(window)->browser->list_widget, "Suppliers");

        // A name another book has: the store's refusal, the old book unchanged.
        editors.address_book = [](const std::optional<AddressBook> &opened) {
            AddressBook renamed = *opened;
            renamed.name = " clients";
            return std::optional(renamed);
        };
        test::address_books_page(window)->browser->edit_button->click();
        // The store writes on a worker; its refusal comes back to the window.
        QVERIFY(QTest::qWaitFor([&] { return !dialogs.messages.empty(); }, 30000));
        QCOMPARE(dialogs.messages.back().icon, QMessageBox::Critical);
        QCOMPARE(window.services().storage->list_address_books()[1].name, QStringLiteral("Suppliers"));

        // CSV import: the editor gets an unsaved book named after the file; refusals first.
        QTemporaryDir files;
        const auto write = [&](const QString &name, const QByteArray &bytes) {
            QFile file(files.filePath(name));
            file.open(QIODevice::WriteOnly);
            file.write(bytes);
            return file.fileName();
        };
        editors.address_book = nullptr;
        const std::pair<QByteArray, QString> refusals[] = {
            {"a,B,A\n1,2,3\n", "Could not import CSV.\n\nCSV header contains duplicate column names: A."},
            {"a,,c\n1,2,3\n", "Could not import CSV.\n\nCSV header contains blank column names at positions: 2."},
            {"", "Could not import CSV.\n\nThe CSV file needs a header row."},
            {"email,lang_code\n", "The CSV file must contain at least 1 data row to import."},
        };
        for (const auto &[bytes, message] : refusals) {
            dialogs.paths = {write("bad.csv", bytes)};
            test::address_books_page(window)->import_csv_button->click();
            QVERIFY(test::finish_import(window));
            QCOMPARE(dialogs.last_text(), message);
        }
        QCOMPARE(editors.requests.filter("address_book:").size(), 1);
        dialogs.paths = {write("new.people.csv", "\xEF\xBB\xBF" "email,Name\r\na@example.test,\"Doe, Jane\"\r\n")};
        test::address_books_page(window)->import_csv_button->click();
        QVERIFY(test::finish_import(window));
        QCOMPARE(dialogs.file_dialogs.back(), QStringLiteral("Import address book CSV | CSV Files (*.csv)"));
        QCOMPARE(editors.requests.back(), QStringLiteral("address_book:new.people"));
        QVERIFY(!editors.address_book_opened->id);
        QVERIFY(parse_json_text(editors.address_book_opened->columns_json, {}) == Json::array({"email", "Name"}));
        QVERIFY(parse_json_text(editors.address_book_opened->entries_json, {}) ==
                Json::array({{{"email", "a@example.test"}, {"Name", "Doe, Jane"}}}));
        QCOMPARE(window.services().storage->list_address_books().size(), size_t(2));
    }

    // An editor stays open while the window is usable, so its record can be deleted before
    // Finish. The save then finds no row: the user is told and offered to save it as a new
    // record; Yes stores it anew, No leaves nothing stored, and neither says it was saved.
    void save_to_a_deleted_record_offers_a_new_one_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("save_as_new");
        for (const char *kind : {"profile", "template", "address book", "workflow"}) {
            QTest::addRow("%s, saved as new", kind) << QString::fromLatin1(kind) << true;
            QTest::addRow("%s, not saved", kind) << QString::fromLatin1(kind) << false;
        }
    }
    void save_to_a_deleted_record_offers_a_new_one() {
        QFETCH(QString, kind);
        QFETCH(bool, save_as_new);
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        Storage &store = *window.services().storage;
        QListWidget *list = nullptr;
        QPushButton *edit = nullptr;
        QString name;
        qint64 old_id = 0;
        // The ids stored under the record's name once the save is over.
        std::function<std::vector<qint64>()> stored_ids;
        const auto ids_named = [&name](const auto &records) {
            std::vector<qint64> ids;
            for (const auto &record : records)
                if (record.name == name) ids.push_back(*record.id);
            return ids;
        };
        if (kind == "profile") {
            name = "Office";
            SMTPAccount account;
            account.name = name;
            account.host = "smtp.example.test";
            account.sender_email = "office@example.test";
            old_id = store.save_smtp_account(account);
            editors.profile = [&store](const std::optional<SMTPAccount> &smtp_account,
                                       const std::optional<IMAPAccount> &) {
                store.delete_record(TABLE_SMTP_ACCOUNTS, *smtp_account->id);
                ProfileEditorResult result;
                result.smtp = smtp_account;
                result.smtp->host = "smtp2.example.test";
                return std::optional(result);
            };
            stored_ids = [&] { return ids_named(store.list_smtp_accounts()); };
            list = test::profiles_page(window)->browser->list_widget;
            edit = test::profiles_page(window)->browser->edit_button;
        } else if (kind == "template") {
            name = "Welcome";
            old_id = store.save_mail_template(variant(name, "en", true));
            editors.mail_template = [&store](const std::optional<MailTemplate> &opened) {
                store.delete_record(TABLE_MAIL_TEMPLATES, *opened->id);
                MailTemplate edited = *opened;
                edited.subject_template = "Changed";
                return std::optional(std::vector<MailTemplate>{edited});
            };
            stored_ids = [&] { return ids_named(store.list_mail_templates()); };
            list = test::templates_page(window)->browser->list_widget;
            edit = test::templates_page(window)->browser->edit_button;
        } else if (kind == "address book") {
            name = "Clients";
            AddressBook book;
            book.name = name;
            book.columns_json = R"(["email"])";
            book.entries_json = R"([{"email": "a@example.test"}])";
            old_id = store.save_address_book(book);
            editors.address_book = [&store](const std::optional<AddressBook> &opened) {
                store.delete_record(TABLE_ADDRESS_BOOKS, *opened->id);
                AddressBook edited = *opened;
                edited.entries_json = R"([{"email": "b@example.test"}])";
                return std::optional(edited);
            };
            stored_ids = [&] { return ids_named(store.list_address_books()); };
            list = test::address_books_page(window)->browser->list_widget;
            edit = test::address_books_page(window)->browser->edit_button;
        } else {
            name = "Letters";
            old_id = store.save_workflow(named_workflow(name));
            editors.workflow = [&store](const std::optional<Workflow> &opened) {
                store.delete_record(TABLE_WORKFLOWS, *opened->id);
                Workflow edited = *opened;
                edited.enabled = !edited.enabled;
                return std::optional(edited);
            };
            stored_ids = [&] { return ids_named(store.list_workflows()); };
            list = test::workflows_page(window)->browser->list_widget;
            edit = test::workflows_page(window)->browser->edit_button;
        }
        window.refresh_all();
        select_row(list, name);
        dialogs.answers = {save_as_new};
        edit->click();
        // Editors and saves that run on a worker answer on the window thread.
        QVERIFY2(QTest::qWaitFor([&] { return !dialogs.questions.isEmpty() || !dialogs.messages.empty(); }, 30000),
                 "neither a question nor a message came");
        QCOMPARE(dialogs.questions, QStringList{QStringLiteral("'%1' no longer exists: it was deleted while it was "
                                                               "being edited.\n\nSave it as a new record?")
                                                    .arg(name)});
        if (save_as_new) {
            QVERIFY(QTest::qWaitFor([&] { return !stored_ids().empty(); }, 30000));
            QCOMPARE(int(stored_ids().size()), 1);
            QVERIFY(stored_ids().front() != old_id);
        } else {
            QVERIFY(WorkerJobs::instance().wait_for_all(10000));
            QCoreApplication::processEvents();
            QVERIFY(stored_ids().empty());
        }
        QVERIFY2(dialogs.messages.empty(), qPrintable(dialogs.last_text()));
    }
};

QTEST_MAIN(RecordActionsTest)
#include "tst_record_actions.moc"
