#include "foundation/DetachedTasks.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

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
    while (count() > 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return count() == 0;
}
