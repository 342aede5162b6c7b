// The one way work leaves the window thread: where the answer runs, what happens to an answer
// whose context has gone, and the wait for jobs when the program quits.

#include "envelorix/core/worker_jobs.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <thread>
#include <atomic>
#include <memory>
#include <stdexcept>

using namespace envelorix;

namespace {

// Holds a job until the test lets it go; never waits past its deadline.
struct Gate {
    std::atomic<bool> open{false};
    bool wait() const {
        QDeadlineTimer deadline(10000);
        while (!open.load()) {
            if (deadline.hasExpired()) return false;
            QThread::yieldCurrentThread();
        }
        return true;
    }
};

}  // namespace

class WorkerJobsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void delivers_on_the_context_thread_while_the_loop_turns() {
        QObject context;
        auto gate = std::make_shared<Gate>();
        QThread *worker_thread = nullptr;
        QThread *delivered_on = nullptr;
        int delivered = 0;
        QVERIFY(run_job(
            &context,
            [gate] {
                gate->wait();
                return QThread::currentThread();
            },
            [&](QThread *ran_on) {
                worker_thread = ran_on;
                delivered_on = QThread::currentThread();
                ++delivered;
            }));
        // The job is held; the event loop of this thread keeps handling events meanwhile.
        int turns = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++turns; });
        ticker.start(0);
        QTRY_VERIFY_WITH_TIMEOUT(turns >= 3, 10000);
        QCOMPARE(delivered, 0);
        gate->open = true;
        QTRY_COMPARE_WITH_TIMEOUT(delivered, 1, 10000);
        QCOMPARE(delivered_on, QThread::currentThread());
        QVERIFY(worker_thread != QThread::currentThread());
    }

    void drops_the_answer_when_the_context_is_gone() {
        auto *context = new QObject;
        auto gate = std::make_shared<Gate>();
        bool delivered = false;
        run_job(
            context, [gate] { return gate->wait(); }, [&](bool) { delivered = true; });
        delete context;
        gate->open = true;
        QVERIFY(WorkerJobs::instance().wait_for_all(10000));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QVERIFY(!delivered);
    }

    void a_job_that_throws_hands_back_nothing() {
        QObject context;
        bool delivered = false;
        QTest::ignoreMessage(QtWarningMsg, "A background job failed: broken");
        run_job(
            &context, []() -> int { throw std::runtime_error("broken"); }, [&](int) { delivered = true; });
        QVERIFY(WorkerJobs::instance().wait_for_all(10000));
        QCoreApplication::sendPostedEvents();
        QVERIFY(!delivered);
    }

    // At quit the owner asks each job to end and waits for it; a job without a way to end
    // early is waited for until it has ended by itself.
    void waits_for_running_jobs_at_quit() {
        QObject context;
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto ended = std::make_shared<std::atomic<int>>(0);
        run_job(
            &context,
            [cancelled, ended] {
                QDeadlineTimer deadline(10000);
                while (!cancelled->load() && !deadline.hasExpired()) QThread::yieldCurrentThread();
                ++*ended;
                return 0;
            },
            [](int) {}, [cancelled] { *cancelled = true; });
        auto gate = std::make_shared<Gate>();
        run_job(
            &context,
            [gate, ended] {
                gate->wait();
                ++*ended;
                return 0;
            },
            [](int) {});
        QCOMPARE(WorkerJobs::instance().running_count(), 2);
        QVERIFY(!WorkerJobs::instance().wait_for_all(50));  // the second job is still held
        QVERIFY(cancelled->load());
        std::thread([gate] {
            QThread::msleep(20);
            gate->open = true;
        }).detach();
        QVERIFY(WorkerJobs::instance().wait_for_all(10000));
        QCOMPARE(ended->load(), 2);
        QCOMPARE(WorkerJobs::instance().running_count(), 0);
    }

    // At quit a write is waited for however long it takes (longer than the reads are given),
    // while a read is asked to cancel; the writes running are named until they end.
    void quit_waits_for_every_write_and_cancels_reads() {
        QObject context;
        auto gate = std::make_shared<Gate>();
        auto written = std::make_shared<std::atomic<bool>>(false);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        run_write_job(
            &context, QStringLiteral("Saving the book"),
            [gate, written] {
                gate->wait();
                *written = true;
                return 0;
            },
            [](int) {});
        run_job(
            &context,
            [cancelled] {
                QDeadlineTimer deadline(10000);
                while (!cancelled->load() && !deadline.hasExpired()) QThread::yieldCurrentThread();
                return 0;
            },
            [](int) {}, [cancelled] { *cancelled = true; });
        QCOMPARE(WorkerJobs::instance().writes_running(), QStringList{QStringLiteral("Saving the book")});
        std::thread([gate] {
            QThread::msleep(WorkerJobs::QUIT_WAIT_MS + 500);
            gate->open = true;
        }).detach();
        { const WorkerJobs::QuitWait quit; }
        QVERIFY(cancelled->load());
        QVERIFY(written->load());
        QVERIFY(WorkerJobs::instance().writes_running().isEmpty());
        QVERIFY(WorkerJobs::instance().wait_for_all(10000));
    }
};

QTEST_GUILESS_MAIN(WorkerJobsTest)
#include "tst_worker_jobs.moc"
