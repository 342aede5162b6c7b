#pragma once

// The last page of the mail profile wizard: the status of both connection tests, the test
// buttons, the progress line, the test e-mail and the details of the results.

#include "envelorix/editors/profile/wizard_page.h"

#include <QStringList>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace envelorix {

class ConnectionTestRunner;

class ConnectionTestPage : public WizardPage {
    Q_OBJECT
public:
    explicit ConnectionTestPage(QWidget *parent);

    // The recipient follows the address until the user types one of their own.
    void follow_address(const QString &address);
    QString recipient() const;
    // A test is open for a ticked service while none runs.
    void enable_tests(bool smtp_on, bool imap_on, bool idle);
    void show_progress(bool busy, const QString &message);
    // The protocol's status and the details of every result the runner holds.
    void show_result(const ConnectionTestRunner &runner, const QString &protocol);
    void show_cleared(const QStringList &protocols);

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

private:
    bool _recipient_typed = false;
};

}  // namespace envelorix
