/*
 * Implements the two clocks and the waits built on them. Both clocks keep pending timers in a map
 * by id and remove an entry before running its callback, so a callback may start or cancel timers
 * freely. The waits use only startTimer() and a latch, and so work the same on either clock.
 */
#include "backend/account/GateClock.h"

#include <QElapsedTimer>
#include <QTimer>

#include "foundation/Clock.h"

namespace {

class SystemGateClock : public GateClock {
public:
    SystemGateClock() { m_elapsed.start(); }
    qint64 nowMs() const override { return m_elapsed.elapsed(); }
    TimerId startTimer(int ms, std::function<void()> fire) override
    {
        const TimerId id = m_next++;
        auto* timer = new QTimer();
        timer->setSingleShot(true);
        // The timer leaves the map before fire() runs, so cancelling the same id from inside the
        // callback finds nothing. The callback lives in the timer's connection, which is why
        // cancelTimer() uses deleteLater(): deleting the timer during its own signal would destroy
        // the running callback.
        QObject::connect(timer, &QTimer::timeout, timer, [this, id, fire = std::move(fire)] {
            cancelTimer(id);
            fire();
        });
        m_timers[id] = timer;
        // The gate's limits are the process's timers like any other: a test run shortens them with the rest.
        timer->start(ms > 0 ? Timing::scaled(std::chrono::milliseconds(ms)) : std::chrono::milliseconds(0));
        return id;
    }
    void cancelTimer(TimerId id) override
    {
        const auto it = m_timers.find(id);
        if (it == m_timers.end())
            return;
        it->second->stop();
        it->second->deleteLater();
        m_timers.erase(it);
    }

private:
    QElapsedTimer m_elapsed;
    TimerId m_next = 1;
    std::map<TimerId, QTimer*> m_timers;
};

}  // namespace

GateClock& GateClock::system()
{
    static SystemGateClock clock;
    return clock;
}

QCoro::Task<void> GateClock::sleep(int ms)
{
    auto done = std::make_shared<AwaitLatch>();
    startTimer(ms, [done] { done->set(); });
    // A latch set before the await would never signal again, and the wait would hang.
    if (!done->isSet())
        co_await qCoro(done.get(), &AwaitLatch::fired);
}

QCoro::Task<bool> GateClock::withinVoid(QCoro::Task<void> task, int ms)
{
    // Gives the void task a value, so that an empty optional can only mean the limit passed; a
    // failure within the limit is still rethrown.
    auto wrapped = [](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    };
    const std::optional<bool> finished = co_await within<bool>(wrapped(std::move(task)), ms);
    co_return finished.has_value();
}

GateClock::TimerId ManualGateClock::startTimer(int ms, std::function<void()> fire)
{
    const TimerId id = m_next++;
    m_timers[id] = Pending{m_now + std::max(0, ms), std::move(fire)};
    return id;
}

void ManualGateClock::cancelTimer(TimerId id) { m_timers.erase(id); }

std::optional<qint64> ManualGateClock::nextDeadline() const
{
    std::optional<qint64> earliest;
    for (const auto& [id, pending] : m_timers) {
        if (!earliest || pending.deadline < *earliest)
            earliest = pending.deadline;
    }
    return earliest;
}

void ManualGateClock::advance(qint64 ms)
{
    const qint64 target = m_now + ms;
    // Searches afresh after each callback, since it may have added or cancelled timers. From 0
    // with a timer at 100, advance(250) fires it at 100; if it starts one of 50 ms, that fires at
    // 150 in the same call. Equal deadlines fire in id order, and 0 can mean "none due" because
    // ids start at 1.
    for (;;) {
        TimerId due = 0;
        qint64 dueAt = 0;
        for (const auto& [id, pending] : m_timers) {
            if (pending.deadline <= target && (due == 0 || pending.deadline < dueAt)) {
                due = id;
                dueAt = pending.deadline;
            }
        }
        if (due == 0)
            break;
        m_now = std::max(m_now, dueAt);
        auto fire = std::move(m_timers[due].fire);
        m_timers.erase(due);
        fire();
    }
    m_now = target;
}
