#include "envelorix/shell/import_job.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/worker_jobs.h"

#include <QProgressDialog>
#include <QTimer>
#include <QWidget>
#include <algorithm>

namespace envelorix {

ImportJob::ImportJob(QWidget *window, PhaseLabel phase_label, const QString &cancel_text, const QString &what,
                     Work work, Done done)
    : QObject(window), _phase_label(std::move(phase_label)), _done(std::move(done)), _cancel_text(cancel_text) {
    _dialog = new QProgressDialog(window);
    _dialog->setWindowTitle(APP_NAME);
    _dialog->setWindowModality(Qt::WindowModal);
    _dialog->setAutoClose(false);
    _dialog->setAutoReset(false);
    // A quick import shows no dialog at all.
    _dialog->setMinimumDuration(400);
    _dialog->setRange(0, 1000);
    _dialog->setCancelButtonText(cancel_text);
    _dialog->setLabelText(_phase_label(0));
    connect(_dialog, &QProgressDialog::canceled, this, [this] { _progress->cancel(); });
    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, &ImportJob::_update_dialog);
    _timer->start(100);
    _dialog->setValue(0);
    struct Outcome {
        std::optional<QString> error;
        bool cancelled = false;
    };
    // A write: the progress is checked for a cancel only before anything is written.
    _job = run_write_job(
        this, what,
        [progress = _progress, work = std::move(work)] {
            Outcome outcome;
            try {
                work(*progress);
            } catch (const AppError &failure) {
                if (failure.kind() == ErrorKind::Cancelled)
                    outcome.cancelled = true;
                else
                    outcome.error = failure.message();
            } catch (const std::exception &failure) {
                outcome.error = error_text(failure);
            } catch (...) {
                outcome.error = QStringLiteral("Unknown error");
            }
            return outcome;
        },
        [this](const Outcome &outcome) { _finish(outcome.error, outcome.cancelled); },
        [progress = _progress] { progress->cancel(); });
    if (!_job)
        QTimer::singleShot(0, this, [this] { _finish(QStringLiteral("Unknown error"), false); });
}

ImportJob::~ImportJob() {
    // Only when the window goes: the work uses the window's services, so it ends first.
    _progress->cancel();
    if (_job) WorkerJobs::instance().wait_for(_job);
    if (_dialog) delete _dialog.data();
}

void ImportJob::_update_dialog() {
    if (_finished || !_dialog) return;
    const qint64 total = _progress->total();
    const qint64 done = _progress->done();
    _dialog->setLabelText(_phase_label(_progress->phase()));
    // Once the work writes it runs to its end.
    if (_progress->writing() && !_cancel_text.isEmpty()) {
        _cancel_text.clear();
        _dialog->setCancelButtonText(QString());
    }
    // A modal dialog's setValue lets events through, the end of the work among them.
    const QPointer<ImportJob> guard(this);
    _dialog->setValue(total > 0 ? int(std::clamp<qint64>(done * 1000 / total, 0, 999)) : 0);
    if (!guard) return;
}

void ImportJob::_finish(const std::optional<QString> &error, bool cancelled) {
    if (_finished) return;
    _finished = true;
    _timer->stop();
    if (_dialog) {
        // reset() also stops the dialog's own timer, which would otherwise show the box
        // over whatever the result opens once its minimum duration has passed.
        _dialog->reset();
        _dialog->hide();
        _dialog->deleteLater();
    }
    if (!cancelled && _done) _done(error);
    Q_EMIT ended();
}

}  // namespace envelorix
