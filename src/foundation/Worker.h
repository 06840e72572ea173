#pragma once

#include <type_traits>
#include <utility>

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroTask>

// Blocking work (native core calls, parsing, key derivation, cache coding) runs on a worker thread.
// The function and its captures are moved in by value and its result is moved back out; the caller's
// coroutine resumes on its own thread. Nothing is shared with the worker but what the lambda captured.
//
//   auto nodes = co_await runInWorker([text = body] { return parseNodes(text); });
template <typename F>
auto runInWorker(F&& fn) -> QCoro::Task<std::invoke_result_t<std::decay_t<F>>>
{
    using R = std::invoke_result_t<std::decay_t<F>>;
    QFuture<R> future = QtConcurrent::run(std::forward<F>(fn));
    if constexpr (std::is_void_v<R>) {
        co_await future;
        co_return;
    } else {
        co_return co_await future;
    }
}
