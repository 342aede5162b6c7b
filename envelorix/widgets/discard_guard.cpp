#include "envelorix/widgets/discard_guard.h"

#include "envelorix/lang/translation.h"
#include "envelorix/widgets/dialog_service.h"

#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>

namespace envelorix {

DiscardGuard::DiscardGuard(QDialog *dialog, Snapshot snapshot)
    : QObject(dialog), _dialog(dialog), _snapshot(std::move(snapshot)) {}

DiscardGuard *DiscardGuard::install(QDialog *dialog, Snapshot snapshot) {
    auto *guard = new DiscardGuard(dialog, std::move(snapshot));
    dialog->installEventFilter(guard);
    // Already on screen: what it shows now is what the user started from.
    if (dialog->isVisible()) guard->_opened = guard->current();
    return guard;
}

QString DiscardGuard::current() const {
    // A form that cannot be read back (a field the editor itself refuses) counts as changed.
    try {
        return _snapshot();
    } catch (...) {
        return QStringLiteral("\x01unreadable");
    }
}

bool DiscardGuard::changed() const { return _opened && current() != *_opened; }

bool DiscardGuard::_may_discard() {
    if (!changed()) return true;
    return dialog_service().question(
        _dialog, _dialog->windowTitle(),
        parent_td(_dialog, QStringLiteral("common.discard_changes_question"),
                  QStringLiteral("Close without saving? Your changes in this editor will be lost.")),
        parent_td(_dialog, QStringLiteral("common.yes"), QStringLiteral("Yes")),
        parent_td(_dialog, QStringLiteral("common.no"), QStringLiteral("No")));
}

bool DiscardGuard::eventFilter(QObject *watched, QEvent *event) {
    if (watched != _dialog) return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Show:
        if (!_opened) _opened = current();
        break;
    case QEvent::KeyPress: {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && !_may_discard()) return true;
        break;
    }
    case QEvent::Close:
        // Only the window system's close (the title bar's button); the program's own close()
        // after Finish or Cancel goes through unasked.
        if (event->spontaneous() && _dialog->isVisible() && !_may_discard()) {
            event->ignore();
            return true;
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace envelorix
