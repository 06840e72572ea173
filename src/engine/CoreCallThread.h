#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include <QFuture>
#include <QPromise>

#include <QCoroFuture>
#include <QCoroTask>

// Blocking calls into the native core run here, each on a fresh thread of its own that ends with the
// call. They must stay off the shared thread pool: a core call can hang for good (the caller stops
// waiting after its limit, the thread stays), and a pool filled with hung calls would starve key
// derivation, parsing and every later core call. Input is moved in by value, the result moved out.
namespace corecall {

// Calls started and not yet returned (a hung call stays counted).
inline std::atomic<int>& runningCount()
{
    static std::atomic<int> count{0};
    return count;
}

template <typename F>
auto runOnOwnThread(F&& fn) -> QCoro::Task<std::invoke_result_t<std::decay_t<F>>>
{
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    runningCount().fetch_add(1);
    std::thread([promise, job = std::decay_t<F>(std::forward<F>(fn))]() mutable {
        try {
            if constexpr (std::is_void_v<R>)
                job();
            else
                promise->addResult(job());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
        runningCount().fetch_sub(1);
    }).detach();
    if constexpr (std::is_void_v<R>) {
        co_await future;  // rethrows the worker's error
        co_return;
    } else {
        co_return co_await future;
    }
}

}  // namespace corecall
