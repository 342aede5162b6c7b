/*
 * Saves widget pictures and builds the sample inputs that the workflow editor shots open with.
 * save_shot shows a widget, waits for it to be exposed plus 120 ms, then grabs it and prints the
 * path it wrote or an error. in_light_and_dark calls a shot callback twice, the second time under
 * the dark palette, and then restores the previous application palette. shot_name reads its
 * environment variable on every call, so the same inputs come out with ordinary names or with
 * 100-character names.
 */
#pragma once

// What the screenshot files share: saving one picture of a widget, and the sample choice
// lists every workflow editor is opened with.

#include "envelorix/core/json.h"
#include "envelorix/editors/workflow/workflow_editor_inputs.h"
#include "tests/shell/screen_samples.h"

#include <QApplication>
#include <QPalette>
#include <QString>
#include <QTest>
#include <QWidget>
#include <cstdio>

namespace envelorix {

// Failures only print to stderr and the function returns normally, so one missing picture never
// stops the later shots. A successful save prints the path to stdout.
inline void save_shot(QWidget &widget, const QString &path) {
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget)) std::fprintf(stderr, "%s was not exposed\n", qPrintable(path));
    // Once the window is exposed, this gives pending layout and paint events 120 ms to be
    // processed before the grab.
    QTest::qWait(120);
    if (!widget.grab().save(path)) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
}

// Runs `shots` with the window's palette and then under the dark one ("-dark" as suffix).
template <typename Shots>
void in_light_and_dark(Shots shots) {
    shots(QString());
    const QPalette original = QApplication::palette();
    // The palette is set on the whole application, so every widget built inside the second call
    // picks it up. `original` is put back after that call returns.
    QApplication::setPalette(test::dark_desktop_palette());
    shots(QStringLiteral("-dark"));
    QApplication::setPalette(original);
}

// `name`, or with ENVELORIX_SHOT_LONG_NAMES=1 that name made 100 characters long.
inline QString shot_name(const QString &name) {
    return qEnvironmentVariableIntValue("ENVELORIX_SHOT_LONG_NAMES") ? test::long_name(name) : name;
}

inline WorkflowEditorInputs sample_workflow_editor_inputs() {
    WorkflowEditorInputs in;
    // The language choices, columns and rows below are all keyed by id 1, the same id as the
    // template and address book offered here.
    in.smtp_choices = {{1, shot_name(QStringLiteral("Sales Office"))}};
    in.smtp_sender_emails = {{1, QStringLiteral("sales@example.test")}};
    in.has_default_mail_profile_smtp = true;
    in.imap_choices = {{1, shot_name(QStringLiteral("Sales Office"))}};
    in.mail_template_choices = {{1, shot_name(QStringLiteral("Invoice"))}};
    in.mail_template_language_choices = {
        {1, {{QStringLiteral("address_book_lang"), QStringLiteral("Address book language (fallback: English (en))")},
             {QStringLiteral("en"), QStringLiteral("English (en)  default")},
             {QStringLiteral("de"), QStringLiteral("German (de)")}}}};
    in.address_book_choices = {{1, shot_name(QStringLiteral("Customers"))}};
    in.address_book_columns = {{1, {QStringLiteral("customer_id"), QStringLiteral("email"), QStringLiteral("FirstName"),
                                    QStringLiteral("lang_code")}}};
    // The single sample row fills only customer_id and email. FirstName and lang_code, though
    // listed as columns, are absent from it.
    in.address_book_rows = {{1, {Json::parse(R"({"customer_id": "C-100", "email": "ann@example.test"})")}}};
    // The scanner ignores its id and object arguments and calls `done` at once, on the calling
    // thread. It passes four folder names and an empty second field.
    in.imap_folder_scanner = [](qint64, QObject *, FolderScanDone done) {
        done(FolderScan{{QStringLiteral("Archive/2026"), QStringLiteral("INBOX"), shot_name(QStringLiteral("INBOX/Invoices")),
                         QStringLiteral("Sent")},
                        std::nullopt});
    };
    return in;
}

}  // namespace envelorix
