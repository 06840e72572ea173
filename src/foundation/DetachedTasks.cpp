#include "foundation/DetachedTasks.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include "foundation/CancelledError.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"

namespace {

int& count()
{
    static int n = 0;
    return n;
}

QCoro::Task<void> runCounted(QCoro::Task<void> task, const char* owner)
{
    ++count();
    try {
        co_await std::move(task);
    } catch (const CancelledError& e) {
        Log::info(owner, "Background task cancelled: " + e.message());
    } catch (const std::exception& e) {
        Log::info(owner, "Background task failed: " + errorText(e));
    } catch (...) {
        Log::info(owner, QStringLiteral("Background task failed"));
    }
    --count();
}

}  // namespace

void DetachedTasks::start(QCoro::Task<void> task, const char* owner) { runCounted(std::move(task), owner); }

int DetachedTasks::running() { return count(); }

bool DetachedTasks::drain(std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    // Sleeps between events instead of spinning: the tasks left wait on timers and sockets, and a spinning
    // loop only takes the processor from the work they wait for.
    QTimer wake;
    wake.setSingleShot(true);
    while (count() > 0 && !deadline.hasExpired()) {
        const qint64 tick = deadline.isForever() ? 50 : std::clamp<qint64>(deadline.remainingTime(), 0, 50);
        wake.start(std::chrono::milliseconds(tick));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return count() == 0;
}
