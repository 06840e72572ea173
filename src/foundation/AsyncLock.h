#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QFuture>
#include <QPromise>

#include <QCoroFuture>
#include <QCoroTask>

namespace asynclock_detail {
template <typename T>
struct TaskValue;
template <typename T>
struct TaskValue<QCoro::Task<T>> {
    using type = T;
};
}  // namespace asynclock_detail

// A mutual-exclusion lock for coroutines on one event loop, taken in the order it was asked for: a waiter
// queues a turn and the holder hands the lock to the first turn when it is done, so two writes of one key
// land in the order they were made (a removal never falls behind the save it follows). Waiters never block
// the thread. A waiter whose coroutine is destroyed while it waits (at the end of the process) gives up its
// turn, and one destroyed after it was handed the lock passes it on. Not re-entrant: an action must not take
// the same lock again.
class AsyncLock {
public:
    // Runs action (a callable answering QCoro::Task<T>) once the lock is its caller's and passes on its
    // result or its error; the lock is released on both paths.
    template <typename F>
    auto synchronized(F action) -> std::invoke_result_t<F>
    {
        using TaskT = std::invoke_result_t<F>;
        Holder holder(this);
        co_await holder.acquire();
        if constexpr (std::is_same_v<TaskT, QCoro::Task<void>>) {
            co_await action();
        } else {
            co_return co_await action();
        }
    }

    bool isHeld() const { return m_held; }

private:
    struct Turn {
        QPromise<void> promise;
        bool handed = false;  // the lock is this turn's, its waiter not yet resumed
    };

    // The lock as one caller holds it: released when the caller's frame goes, whichever way it goes.
    class Holder {
    public:
        explicit Holder(AsyncLock* lock) : m_lock(lock) {}
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder()
        {
            if (m_holds)
                m_lock->release();
            else if (m_turn)
                m_lock->abandon(m_turn);
        }
        QCoro::Task<void> acquire()
        {
            if (!m_lock->m_held) {
                m_lock->m_held = true;
                m_holds = true;
                co_return;
            }
            m_turn = std::make_shared<Turn>();
            m_turn->promise.start();
            m_lock->m_queue.push_back(m_turn);
            QFuture<void> handed = m_turn->promise.future();
            co_await handed;
            m_turn->handed = false;
            m_turn.reset();
            m_holds = true;
        }

    private:
        AsyncLock* m_lock;
        std::shared_ptr<Turn> m_turn;
        bool m_holds = false;
    };

    void release()
    {
        if (m_queue.empty()) {
            m_held = false;
            return;
        }
        // Still held: it passes straight to the first turn, so nobody arriving meanwhile takes it.
        std::shared_ptr<Turn> next = std::move(m_queue.front());
        m_queue.pop_front();
        next->handed = true;
        next->promise.finish();
    }

    void abandon(const std::shared_ptr<Turn>& turn)
    {
        if (turn->handed) {
            turn->handed = false;
            release();
            return;
        }
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            if (*it == turn) {
                m_queue.erase(it);
                return;
            }
        }
    }

    bool m_held = false;
    std::deque<std::shared_ptr<Turn>> m_queue;
};
