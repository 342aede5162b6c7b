#pragma once

// The frame every page of the mail profile wizard shares, and the large checkable cards
// with which the user picks a setup mode or a provider.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/editors/check_result.h"
#include "envelorix/services/validators.h"

#include <QColor>
#include <QPushButton>
#include <QScrollArea>
#include <QString>

class QFormLayout;
class QVBoxLayout;

namespace envelorix {

// What the wizard starts from: the profile's stored accounts (a blank record for a service the
// profile does not have), the services that start ticked ("both", "smtp" or "imap"), and
// whether no profile is stored yet.
struct ProfileWizardStart {
    SMTPAccount smtp;
    IMAPAccount imap;
    QString profile_type = QStringLiteral("both");
    bool first_profile = false;
};

// A frameless scroll area holding one centred column of sections. A page owns its fields: it
// fills them from the stored records (load), adds its part to the form data the checks read
// (collect), checks it (check) and writes its fields into the records (apply).
class WizardPage : public QScrollArea {
    Q_OBJECT
public:
    WizardPage(const QString &key, QWidget *parent);

    QString td(const QString &key, const QString &fallback) const;

    // The wizard loads each page once, before it connects the reactions between pages.
    virtual void load(const ProfileWizardStart &) {}
    virtual void collect(Json &) const {}
    // `form` holds every page's part: the server checks also read the login.
    virtual CheckResult check(const Json &) const { return {}; }
    virtual void apply(SMTPAccount &, IMAPAccount &) const {}
    // A group box appended to the column; with help text its title is a line with a help button.
    QVBoxLayout *add_section(const QString &title, const QString &description = QString(),
                             const QString &help_text = QString());

    QString key;
    QString title;
    QString description;
    QVBoxLayout *column = nullptr;

protected:
    // The profile rules in the wizard's words; the profile-name check against the store is
    // the wizard's own.
    MailProfileValidator _rules() const;
};

// A rule check's messages as a page gives them.
CheckResult check_result(const ValidationResult &result);

// A form with the row spacing the wizard uses, added to a section.
QFormLayout *add_wizard_form(QVBoxLayout *section);
// A form row with a help button; the label also names the field for assistive tools.
void add_help_row(QFormLayout *form, const QString &label, QWidget *field, const QString &help_text);

// Its text wraps to the width the layout gives it and the card grows in height with the
// font, so a large font or a long translation is never cut.
class OptionCardButton : public QPushButton {
    Q_OBJECT
public:
    OptionCardButton(const QString &title, const QString &description, QWidget *parent = nullptr);
    // Checks or unchecks the card and restyles it at once.
    void set_selected(bool selected);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _apply_style();
    // The card's text area for a card of the given width: its width less padding and border.
    int _text_width(int card_width) const;

    QColor _text_color;
    QColor _disabled_text_color;
};

}  // namespace envelorix
