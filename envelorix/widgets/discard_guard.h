#pragma once

// Asks before Esc or the window's close button throws a changed editor away. The editor
// hands in a snapshot: a text that stands for everything it would give back. The snapshot
// taken when the dialog is first shown is compared with one taken at the moment of
// closing; an unchanged editor closes at once. The Cancel button is left alone: it is the
// user's explicit choice to discard.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QDialog;

namespace envelorix {

class DiscardGuard : public QObject {
    Q_OBJECT
public:
    using Snapshot = std::function<QString()>;

    // Watches `dialog` (which owns the guard) from now on.
    static DiscardGuard *install(QDialog *dialog, Snapshot snapshot);

    // True when the editor's snapshot differs from the one taken when it was first shown.
    bool changed() const;
    // The editor's snapshot now.
    QString current() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    DiscardGuard(QDialog *dialog, Snapshot snapshot);
    // True when the editor may go: unchanged, or the user said Yes.
    bool _may_discard();

    QDialog *_dialog;
    Snapshot _snapshot;
    std::optional<QString> _opened;
};

}  // namespace envelorix
