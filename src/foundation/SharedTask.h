#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QFuture>
#include <QPromise>

#include <QCoroFuture>
#include <QCoroTask>

#include "foundation/DetachedTasks.h"

namespace sharedtask_detail {
struct Unit {};
}  // namespace sharedtask_detail

// One running piece of work whose outcome several callers await: the first caller starts it, later callers
// join it, and every one of them gets the same result or the same error. The work runs to its end even when
// nobody waits any more. One event loop.
//
// The result is shared, never copied: every waiter receives the same read-only value. A result can be a
// document of megabytes from outside, and copying it on the interface thread for each waiter would hold the
// window (and a deep one recurses once per level).
//
//   if (!m_load) m_load = SharedTask<void>::start(loadFromDisk());
//   co_await m_load->wait();
template <typename T>
class SharedTask : public std::enable_shared_from_this<SharedTask<T>> {
    using Stored = std::conditional_t<std::is_void_v<T>, sharedtask_detail::Unit, T>;
    using Result = std::conditional_t<std::is_void_v<T>, void, std::shared_ptr<const Stored>>;

public:
    static std::shared_ptr<SharedTask> start(QCoro::Task<T> task)
    {
        std::shared_ptr<SharedTask> self(new SharedTask());
        self->m_done.start();
        // Counted like every task nobody awaits: it may outlive all of its waiters.
        DetachedTasks::start(run(std::move(task), self), "SharedTask");
        return self;
    }

    bool isDone() const { return m_finished; }

    QCoro::Task<Result> wait()
    {
        // Keeps this object alive across the wait even when its owner lets go of it meanwhile.
        std::shared_ptr<SharedTask> self = this->shared_from_this();
        if (!self->m_finished) {
            QFuture<void> done = self->m_done.future();
            co_await done;
        }
        if (self->m_error)
            std::rethrow_exception(self->m_error);
        if constexpr (!std::is_void_v<T>) {
            std::shared_ptr<const Stored> shared = self->m_value;
            co_return shared;
        }
    }

private:
    SharedTask() = default;

    static QCoro::Task<void> run(QCoro::Task<T> task, std::shared_ptr<SharedTask> self)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                self->m_value = std::make_shared<const Stored>();
            } else {
                T result = co_await std::move(task);
                self->m_value = std::make_shared<const Stored>(std::move(result));
            }
        } catch (...) {
            self->m_error = std::current_exception();
        }
        self->m_finished = true;
        self->m_done.finish();
    }

    QPromise<void> m_done;
    bool m_finished = false;
    std::shared_ptr<const Stored> m_value;
    std::exception_ptr m_error;
};
