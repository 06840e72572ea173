#pragma once

#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

// The core's one network thread: every listener, relay and daemon socket lives on its io_context, so
// their state needs no locks. Calls from the client's threads hop onto it with runSync.
class IoThread {
public:
    static IoThread& instance();
    asio::io_context& context() { return m_context; }
    bool onThisThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    template <typename F>
    auto runSync(F&& work) -> decltype(work())
    {
        using Result = decltype(work());
        if (onThisThread())
            return work();
        std::packaged_task<Result()> task(std::forward<F>(work));
        auto future = task.get_future();
        asio::post(m_context, [&task] { task(); });
        return future.get();
    }

private:
    IoThread();
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_thread;
};
