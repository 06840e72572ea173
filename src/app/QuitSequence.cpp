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

// Turns the loop until `done` answers true or the limit passes; what is still not done is left behind.
QCoro::Task<void> waitUpTo(const std::function<bool()>& done, std::chrono::milliseconds limit, const QString& leftBehind)
{
    const QDeadlineTimer deadline(Timing::scaled(limit));
    while (!done() && !deadline.hasExpired())
        co_await QCoro::sleepFor(QuitSequence::kWorkerPoll);
    if (!done())
        quitLog(leftBehind);
}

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
    if (steps.restoreOwnedProxy) {
        try {
            co_await steps.restoreOwnedProxy();
        } catch (const std::exception& e) {
            quitLog("Putting back the system proxy before quit failed: " + errorText(e));
        }
    }
    if (steps.stopActivity)
        steps.stopActivity();
    if (steps.cancelRequests) {
        // A request the loop never resumes again keeps its frame, its socket and its caller's frames forever.
        steps.cancelRequests();
        if (steps.requestsEnded)
            co_await waitUpTo(steps.requestsEnded, kRequestLimit,
                              QStringLiteral("Requests still unwinding at quit; leaving them behind"));
    }
    // The workers answer through the event loop, so it keeps turning while they finish.
    if (steps.workersIdle)
        co_await waitUpTo(steps.workersIdle, kWorkerLimit,
                          QStringLiteral("Worker threads still busy at quit; leaving them behind"));
    // A coroutine the loop never resumes again keeps its frame and what it holds past the exit. Those left
    // are short waits of steps whose objects still live, so each ends at its next turn.
    if (steps.tasksEnded)
        co_await waitUpTo(steps.tasksEnded, kTaskLimit,
                          QStringLiteral("Background tasks still running at quit; leaving them behind"));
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
