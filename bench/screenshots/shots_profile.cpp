// Every page of the mail profile wizard, for a new profile and for the sample's stored
// profile, under the window's palette and under a dark one, plus a page showing its checks.

#include "envelorix/editors/profile/mail_profile_wizard.h"
#include "envelorix/editors/profile/profile_pages.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "tests/shell/screen_samples.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTest>
#include <cstdio>

using namespace envelorix;

namespace {

// This version neither shows the widget nor waits for it to be exposed, so its callers show the
// dialog first. The 120 ms wait lets a page switch repaint before the grab.
void save_shot(QWidget &widget, const QString &path) {
    QTest::qWait(120);
    if (!widget.grab().save(path)) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
}

// Returns the next free index so the caller can carry the numbering through consecutive calls. For
// example, index 7 with three visible pages writes 07- to 09-profile-<label>-<key>.png and returns
// 10.
int shoot_pages(MailProfileWizardDialog &dialog, const QString &out_dir, int index, const QString &label) {
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) std::fprintf(stderr, "the profile wizard was not exposed\n");
    // Only the pages the dialog lists as visible in its current state are shot. Each is brought up
    // by its key just before its picture.
    for (const QString &key : dialog._visible_pages()) {
        dialog._show_page(key);
        save_shot(dialog, QDir(out_dir).filePath(
                              QStringLiteral("%1-profile-%2-%3.png").arg(index++, 2, 10, QLatin1Char('0')).arg(label, key)));
    }
    return index;
}

}  // namespace

int shoot_profile_wizard(EnvelorixApp &window, const QString &out_dir, int index) {
    MailProfileRepository &repository = *window.services().mail_profile_repository;
    {
        // A blank dialog for a new profile. Its basics and credentials are filled before it is
        // shown, so the pages carry sample values.
        MailProfileWizardDialog dialog(repository, *window.services().mail_service, QStringLiteral("both"), std::nullopt,
                                       std::nullopt, QString(), &window);
        dialog.basics_page->name_edit->setText(QStringLiteral("Billing"));
        dialog.credentials_page->email_edit->setText(QStringLiteral("billing@example.org"));
        dialog.credentials_page->display_name_edit->setText(QStringLiteral("Example Billing"));
        dialog.credentials_page->password_edit->setText(QStringLiteral("secret"));
        index = shoot_pages(dialog, out_dir, index, QStringLiteral("create"));
        dialog.close();
    }
    // Only the first stored profile that has both an SMTP and an IMAP account is opened; profiles
    // lacking either are skipped. With no such profile, no edit pictures are written.
    for (const MailProfileRecord &profile : repository.list_profiles()) {
        if (!profile.smtp_account || !profile.imap_account) continue;
        MailProfileWizardDialog dialog(repository, *window.services().mail_service, QStringLiteral("both"), profile.smtp_account,
                                       profile.imap_account, QString(), &window);
        index = shoot_pages(dialog, out_dir, index, QStringLiteral("edit"));
        dialog.close();
        break;
    }
    {
        // Clicking Next with the incomplete address billing@ on the credentials page captures what
        // the dialog shows for that input. The picture takes one index of its own.
        MailProfileWizardDialog dialog(repository, *window.services().mail_service, QStringLiteral("both"), std::nullopt,
                                       std::nullopt, QString(), &window);
        dialog.show();
        dialog._show_page(QStringLiteral("credentials"));
        dialog.credentials_page->email_edit->setText(QStringLiteral("billing@"));
        dialog.next_button->click();
        save_shot(dialog, QDir(out_dir).filePath(
                              QStringLiteral("%1-profile-checks.png").arg(index++, 2, 10, QLatin1Char('0'))));
        dialog.close();
    }
    // The dark dialog is built after the palette switch, so it starts under the dark palette. The
    // original palette is restored once that dialog is closed.
    const QPalette original = QApplication::palette();
    QApplication::setPalette(test::dark_desktop_palette());
    {
        MailProfileWizardDialog dialog(repository, *window.services().mail_service, QStringLiteral("both"), std::nullopt,
                                       std::nullopt, QString(), &window);
        // The address and the manual setup mode are set before shoot_pages asks for the visible
        // pages, so the pages shot are the ones listed in that state.
        dialog.credentials_page->email_edit->setText(QStringLiteral("billing@gmail.com"));
        dialog._choose_setup_mode(QStringLiteral("manual"));
        index = shoot_pages(dialog, out_dir, index, QStringLiteral("dark"));
        dialog.close();
    }
    QApplication::setPalette(original);
    return index;
}
