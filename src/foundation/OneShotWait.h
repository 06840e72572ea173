#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <QObject>
#include <QTimer>

#include <QCoroSignal>
#include <QCoroTask>

#include "foundation/DetachedTasks.h"

// A completion that fires exactly once, whether the work or the time limit comes first. Waiting on a signal
// with QCoro's own time limit can resume a coroutine twice when the signal and the limit land in the same
// turn; a latch that fires once cannot.
class OneShotLatch : public QObject {
    Q_OBJECT
public:
    bool isFired() const { return m_fired; }
    void fire()
    {
        if (m_fired)
            return;
        m_fired = true;
        emit fired();
    }
    // Fires after the limit unless it fired before.
    void arm(std::chrono::milliseconds limit)
    {
        QTimer::singleShot(limit, this, [this] { fire(); });
    }
    // Completes once fired.
    QCoro::Task<void> wait()
    {
        if (!m_fired)
            co_await qCoro(this, &OneShotLatch::fired);
    }

signals:
    void fired();

private:
    bool m_fired = false;
};

namespace oneshot {

template <typename T>
struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    OneShotLatch latch;
};

template <typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<State<T>> state)
{
    try {
        state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->latch.fire();
}

// Waits at most `limit` for the task; the task runs on when the wait gives up (its late result goes
// unread). Within the limit its failure is rethrown; past it the answer is none.
template <typename T>
QCoro::Task<std::optional<T>> awaitWithin(QCoro::Task<T> task, std::chrono::milliseconds limit)
{
    auto state = std::make_shared<State<T>>();
    // One of the background tasks, so the quit waits for it once the wait here has given up on it.
    DetachedTasks::start(runInto(std::move(task), state), "OneShotWait");
    if (!state->done) {
        state->latch.arm(limit);
        co_await state->latch.wait();
    }
    if (!state->done)
        co_return std::nullopt;
    if (state->error)
        std::rethrow_exception(state->error);
    co_return std::move(state->value);
}

}  // namespace oneshot
