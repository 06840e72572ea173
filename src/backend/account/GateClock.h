#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QCoroSignal>
#include <QCoroTask>

#include "foundation/AwaitLatch.h"
#include "foundation/DetachedTasks.h"

// The time source and one-shot timers of the authentication gate's start-up: elapsed time since a
// point and timers that can be cancelled. The system one uses the event loop's timers; tests drive a
// manual one so that no test waits the real limits.
class GateClock {
public:
    using TimerId = quint64;

    virtual ~GateClock() = default;
    virtual qint64 nowMs() const = 0;
    virtual TimerId startTimer(int ms, std::function<void()> fire) = 0;
    virtual void cancelTimer(TimerId id) = 0;

    static GateClock& system();

    // Completes after ms.
    QCoro::Task<void> sleep(int ms);

    // Waits at most ms for the task; the task keeps running when the wait gives up. Within the limit its
    // failure is rethrown; past it the answer is none.
    template <typename T>
    QCoro::Task<std::optional<T>> within(QCoro::Task<T> task, int ms);
    QCoro::Task<bool> withinVoid(QCoro::Task<void> task, int ms);

private:
    template <typename T>
    struct Race {
        std::optional<T> value;
        std::exception_ptr error;
        AwaitLatch finished;
    };
    template <typename T>
    static QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<Race<T>> race)
    {
        try {
            race->value.emplace(co_await std::move(task));
        } catch (...) {
            race->error = std::current_exception();
        }
        race->finished.set();
    }
};

// A clock that moves only when told: timers fire, in deadline order, as advance() passes them.
class ManualGateClock : public GateClock {
public:
    qint64 nowMs() const override { return m_now; }
    TimerId startTimer(int ms, std::function<void()> fire) override;
    void cancelTimer(TimerId id) override;

    void advance(qint64 ms);
    int pendingTimers() const { return int(m_timers.size()); }
    // The earliest pending deadline, or none.
    std::optional<qint64> nextDeadline() const;

private:
    struct Pending {
        qint64 deadline;
        std::function<void()> fire;
    };
    qint64 m_now = 0;
    TimerId m_next = 1;
    std::map<TimerId, Pending> m_timers;
};

template <typename T>
QCoro::Task<std::optional<T>> GateClock::within(QCoro::Task<T> task, int ms)
{
    auto race = std::make_shared<Race<T>>();
    // Started as one of the background tasks: past the limit it runs on unread, and the quit still waits for
    // it instead of leaving it suspended over services that are gone.
    DetachedTasks::start(runInto<T>(std::move(task), race), "GateClock");
    if (!race->finished.isSet()) {
        auto limit = std::make_shared<AwaitLatch>();
        QObject::connect(&race->finished, &AwaitLatch::fired, limit.get(), &AwaitLatch::set);
        const TimerId timer = startTimer(ms, [limit] { limit->set(); });
        if (!limit->isSet())
            co_await qCoro(limit.get(), &AwaitLatch::fired);
        cancelTimer(timer);
    }
    if (!race->finished.isSet())
        co_return std::nullopt;
    if (race->error)
        std::rethrow_exception(race->error);
    co_return std::move(race->value);
}
