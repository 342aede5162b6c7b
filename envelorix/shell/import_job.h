#pragma once

// One import of the window as a worker job: the file is read, checked and stored there,
// while the window stays responsive and shows a progress dialog whose Cancel ends the work
// before anything is written. The result comes back to the window thread; the window owns
// the job, and a job still running when its owner goes is cancelled and waited for.

#include "envelorix/core/work_progress.h"

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <functional>
#include <optional>
#include <memory>

class QTimer;
class QWidget;

namespace envelorix {

class ImportJob : public QObject {
    Q_OBJECT
public:
    // Runs on the worker; throws AppError to fail (ErrorKind::Cancelled when cancelled).
    using Work = std::function<void(WorkProgress &)>;
    // Runs on the window thread once the work has ended: the error text, or none; not called
    // when the user cancelled.
    using Done = std::function<void(const std::optional<QString> &error)>;
    // The dialog's text for the phase the work reports.
    using PhaseLabel = std::function<QString(int phase)>;

    // `what` names the import while a quit waits for it to be stored.
    ImportJob(QWidget *window, PhaseLabel phase_label, const QString &cancel_text, const QString &what, Work work,
              Done done);
    ~ImportJob() override;

    bool finished() const { return _finished; }
    WorkProgress &progress() { return *_progress; }
    QProgressDialog *dialog() const { return _dialog; }

Q_SIGNALS:
    // After `done` ran (or the cancel was taken).
    void ended();

private:
    void _update_dialog();
    void _finish(const std::optional<QString> &error, bool cancelled);

    std::shared_ptr<WorkProgress> _progress = std::make_shared<WorkProgress>();
    PhaseLabel _phase_label;
    Done _done;
    QPointer<QProgressDialog> _dialog;
    QTimer *_timer = nullptr;
    QString _cancel_text;
    bool _finished = false;
    quint64 _job = 0;  // the worker job, 0 when none could start
};

}  // namespace envelorix
