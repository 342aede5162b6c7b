#pragma once

// What the screenshot files share: saving one picture of a widget, and the sample choice
// lists every workflow editor is opened with.

#include "envelorix/core/json.h"
#include "envelorix/editors/workflow/workflow_editor_inputs.h"

#include <QApplication>
#include <QPalette>
#include <QString>
#include <QTest>
#include <QWidget>
#include <cstdio>

namespace envelorix {

inline void save_shot(QWidget &widget, const QString &path) {
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget)) std::fprintf(stderr, "%s was not exposed\n", qPrintable(path));
    QTest::qWait(120);
    if (!widget.grab().save(path)) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
}

// A dark window palette like a desktop's dark theme, for pictures of the dialogs under it.
inline QPalette dark_shot_palette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x33));
    dark.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xd6));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    return dark;
}

// Runs `shots` with the window's palette and then under the dark one ("-dark" as suffix).
template <typename Shots>
void in_light_and_dark(Shots shots) {
    shots(QString());
    const QPalette original = QApplication::palette();
    QApplication::setPalette(dark_shot_palette());
    shots(QStringLiteral("-dark"));
    QApplication::setPalette(original);
}

inline WorkflowEditorInputs sample_workflow_editor_inputs() {
    WorkflowEditorInputs in;
    in.smtp_choices = {{1, QStringLiteral("Sales Office")}};
    in.smtp_sender_emails = {{1, QStringLiteral("sales@example.test")}};
    in.has_default_mail_profile_smtp = true;
    in.imap_choices = {{1, QStringLiteral("Sales Office")}};
    in.mail_template_choices = {{1, QStringLiteral("Invoice")}};
    in.mail_template_language_choices = {
        {1, {{QStringLiteral("address_book_lang"), QStringLiteral("Address book language (fallback: English (en))")},
             {QStringLiteral("en"), QStringLiteral("English (en)  default")},
             {QStringLiteral("de"), QStringLiteral("German (de)")}}}};
    in.address_book_choices = {{1, QStringLiteral("Customers")}};
    in.address_book_columns = {{1, {QStringLiteral("customer_id"), QStringLiteral("email"), QStringLiteral("FirstName"),
                                    QStringLiteral("lang_code")}}};
    in.address_book_rows = {{1, {Json::parse(R"({"customer_id": "C-100", "email": "ann@example.test"})")}}};
    in.imap_folder_scanner = [](qint64, QObject *, FolderScanDone done) {
        done(FolderScan{{QStringLiteral("Archive/2026"), QStringLiteral("INBOX"), QStringLiteral("INBOX/Invoices"),
                         QStringLiteral("Sent")},
                        std::nullopt});
    };
    return in;
}

}  // namespace envelorix
