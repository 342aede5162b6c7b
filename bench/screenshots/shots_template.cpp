// The mail template wizard, both pages with a rendered preview (the body with an image and
// its badge), under the window's palette and under a dark one.

#include "envelorix/core/utils.h"
#include "envelorix/editors/rich_text/rich_editor_panel.h"
#include "envelorix/editors/template/mail_template_wizard_dialog.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/storage.h"
#include "tests/shell/screen_samples.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <cstdio>
#include <functional>

using namespace envelorix;

void save_mail_setup_shot(QWidget &widget, const QString &out_dir, int &index, const QString &name) {
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget)) std::fprintf(stderr, "%s was not exposed\n", qPrintable(name));
    QTest::qWait(300);
    const QString path =
        QDir(out_dir).filePath(QStringLiteral("%1-%2.png").arg(index++, 2, 10, QLatin1Char('0')).arg(name));
    if (!widget.grab().save(path)) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
}

// Runs `shots` once under the current palette and once under a dark one, with `suffix`
// for the names of the dark pictures.
void with_both_palettes(const std::function<void(const QString &suffix)> &shots) {
    shots(QString());
    const QPalette original = QApplication::palette();
    QApplication::setPalette(test::dark_desktop_palette());
    shots(QStringLiteral("-dark"));
    QApplication::setPalette(original);
}

// The editor opens over the window, as the window opens it, so it speaks the window's language.
void save_template_shots(QWidget &window, const QString &out_dir, int &index) {
    Storage storage(database_path(), CredentialCrypto::for_installation(cipher_key_path()));
    const std::vector<MailTemplate> templates = storage.list_mail_templates();
    const std::vector<AddressBook> books = storage.list_address_books();
    const std::vector<SMTPAccount> accounts = storage.list_smtp_accounts();
    if (templates.empty()) return;
    MailTemplate opened = templates.front();
    for (const MailTemplate &stored : templates)
        if (stored.is_default_language) opened = stored;

    with_both_palettes([&](const QString &suffix) {
        MailTemplateWizardDialog wizard(opened, books, templates, accounts, &window);
        wizard.preset_combo->setCurrentIndex(wizard.preset_combo->findData(QStringLiteral("invoice")));
        save_mail_setup_shot(wizard, out_dir, index, QStringLiteral("template-wizard-setup") + suffix);
        wizard.next_button->click();
        wizard.body_panel->load_section_html(
            QStringLiteral("<p>Dear {FirstName|Customer},</p>"
                           "<p><img src=\"resources/template-images/brand_company_logo.png\" width=\"160\" /></p>"
                           "<p>please find your invoice <b>{customer_id}</b> "
                           "attached. It is due on {dd}.{mm}.{yyyy}.</p><p>Kind regards,<br />{sender.company|Your "
                           "team}</p>"));
        wizard.editor_tabs->setCurrentWidget(wizard.body_panel);
        wizard._refresh_preview();
        save_mail_setup_shot(wizard, out_dir, index, QStringLiteral("template-wizard-editor") + suffix);
        wizard.reject();
    });
}
