#pragma once

// The last page of the mail profile wizard: the status of both connection tests, the test
// buttons, the progress line, the test e-mail and the details of the results.

#include "envelorix/editors/profile/wizard_page.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace envelorix {

class ConnectionTestPage : public WizardPage {
    Q_OBJECT
public:
    explicit ConnectionTestPage(QWidget *parent);

    QLabel *status_label(const QString &protocol) const { return protocol == QLatin1String("imap") ? imap_status : smtp_status; }
    // The shown word of a recorded status.
    QString status_text(const QString &status) const;

    QLabel *smtp_status = nullptr;
    QLabel *imap_status = nullptr;
    QPushButton *test_smtp_button = nullptr;
    QPushButton *test_imap_button = nullptr;
    QPushButton *test_all_button = nullptr;
    QLabel *progress_label = nullptr;
    QLineEdit *recipient_edit = nullptr;
    QPushButton *send_test_button = nullptr;
    QPlainTextEdit *details_box = nullptr;
};

}  // namespace envelorix
