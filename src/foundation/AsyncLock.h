#pragma once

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

// A mutual-exclusion lock for coroutines on one event loop. A holder leaves a completion marker;
// anyone arriving while it is set awaits it and looks again, so waiters never block the thread.
// Not re-entrant: an action must not take the same lock again.
class AsyncLock {
public:
    // Runs action (a callable answering QCoro::Task<T>) once the lock is free and passes on its
    // result or its error; the lock is released on both paths.
    template <typename F>
    auto synchronized(F action) -> std::invoke_result_t<F>
    {
        using TaskT = std::invoke_result_t<F>;
        co_await acquire();
        auto marker = m_marker;
        if constexpr (std::is_same_v<TaskT, QCoro::Task<void>>) {
            try {
                co_await action();
            } catch (...) {
                release(marker);
                throw;
            }
            release(marker);
        } else {
            std::optional<typename asynclock_detail::TaskValue<TaskT>::type> result;
            try {
                result.emplace(co_await action());
            } catch (...) {
                release(marker);
                throw;
            }
            release(marker);
            co_return std::move(*result);
        }
    }

    bool isHeld() const { return m_marker != nullptr; }

private:
    QCoro::Task<void> acquire()
    {
        while (m_marker) {
            QFuture<void> wait = m_marker->future();
            co_await wait;
        }
        m_marker = std::make_shared<QPromise<void>>();
        m_marker->start();
    }

    void release(const std::shared_ptr<QPromise<void>>& marker)
    {
        if (m_marker == marker)
            m_marker.reset();
        marker->finish();
    }

    std::shared_ptr<QPromise<void>> m_marker;
};
