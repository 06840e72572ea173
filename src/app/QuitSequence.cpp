#include "app/QuitSequence.h"

#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>

#include <QCoroTimer>

#include "foundation/AwaitLatch.h"
#include "foundation/BoundedWait.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"

namespace {

void quitLog(const QString& message) { Log::info("Quit", message); }

}  // namespace

QCoro::Task<void> QuitSequence::run(Steps steps)
{
    QElapsedTimer watch;
    watch.start();
    if (steps.tunnelUp && steps.tunnelUp()) {
        bool ended = false;
        if (steps.disconnect) {
            try {
                const std::optional<bool> done =
                    co_await bounded::awaitWithin(steps.disconnect(), Timing::scaled(kDisconnectLimit));
                ended = done.value_or(false);
                if (!done)
                    quitLog(QStringLiteral("Disconnect before quit did not finish in time"));
            } catch (const std::exception& e) {
                quitLog("Disconnect before quit failed: " + errorText(e));
            }
        }
        if (!ended && steps.clearOwnedProxy) {
            quitLog(QStringLiteral("Clearing the client's system proxy before quit"));
            try {
                co_await steps.clearOwnedProxy();
            } catch (const std::exception& e) {
                quitLog("Clearing the system proxy before quit failed: " + errorText(e));
            }
        }
        quitLog(QStringLiteral("Session ended for quit after %1 ms").arg(watch.elapsed()));
    }
    if (steps.stopActivity)
        steps.stopActivity();
    if (steps.cancelRequests) {
        // A request the loop never resumes again keeps its frame, its socket and its caller's frames forever.
        steps.cancelRequests();
        if (steps.requestsEnded) {
            const QDeadlineTimer deadline(Timing::scaled(kRequestLimit));
            while (!steps.requestsEnded() && !deadline.hasExpired())
                co_await QCoro::sleepFor(kWorkerPoll);
            if (!steps.requestsEnded())
                quitLog(QStringLiteral("Requests still unwinding at quit; leaving them behind"));
        }
    }
    if (steps.workersIdle) {
        // The workers answer through the event loop, so it keeps turning while they finish.
        const QDeadlineTimer deadline(Timing::scaled(kWorkerLimit));
        while (!steps.workersIdle() && !deadline.hasExpired())
            co_await QCoro::sleepFor(kWorkerPoll);
        if (!steps.workersIdle())
            quitLog(QStringLiteral("Worker threads still busy at quit; leaving them behind"));
    }
    if (steps.tasksEnded) {
        // A coroutine the loop never resumes again keeps its frame and what it holds past the exit. Those
        // left are short waits of steps whose objects still live, so each ends at its next turn.
        const QDeadlineTimer deadline(Timing::scaled(kTaskLimit));
        while (!steps.tasksEnded() && !deadline.hasExpired())
            co_await QCoro::sleepFor(kWorkerPoll);
        if (!steps.tasksEnded())
            quitLog(QStringLiteral("Background tasks still running at quit; leaving them behind"));
    }
    if (steps.closeConnections) {
        steps.closeConnections();
        // The sockets go through deferred deletion: one turn of the loop deletes them.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    if (steps.deleteObjects)
        steps.deleteObjects();
    quitLog(QStringLiteral("Quit sequence finished after %1 ms").arg(watch.elapsed()));
}

void QuitSequence::runToEnd(Steps steps)
{
    auto done = std::make_shared<AwaitLatch>();
    QEventLoop loop;
    QObject::connect(done.get(), &AwaitLatch::fired, &loop, &QEventLoop::quit);
    [](Steps s, std::shared_ptr<AwaitLatch> latch) -> QCoro::Task<void> {
        try {
            co_await run(std::move(s));
        } catch (const std::exception& e) {
            quitLog("Quit sequence failed: " + errorText(e));
        } catch (...) {
            quitLog(QStringLiteral("Quit sequence failed"));
        }
        latch->set();
    }(std::move(steps), done);
    if (!done->isSet())
        loop.exec();
    // What the last turns handed to deferred deletion goes now: once the loop is gone nothing would.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
