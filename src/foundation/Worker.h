#pragma once

#include <type_traits>
#include <utility>

#include <openssl/crypto.h>

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroTask>

// Blocking work (native core calls, parsing, key derivation, cache coding) runs on a worker thread.
// The function and its captures are moved in by value and its result is moved back out; the caller's
// coroutine resumes on its own thread. Nothing is shared with the worker but what the lambda captured.
//
//   auto nodes = co_await runInWorker([text = body] { return parseNodes(text); });
//
// The TLS library keeps state per thread (its error queue, random generators); a worker drops it when its job
// ends, because a pool thread that ends as the process exits may be past the point where the library would
// have freed it for that thread.
template <typename F>
auto runInWorker(F&& fn) -> QCoro::Task<std::invoke_result_t<std::decay_t<F>>>
{
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto job = [fn = std::forward<F>(fn)]() mutable -> R {
        struct DropThreadState {
            ~DropThreadState() { OPENSSL_thread_stop(); }
        } drop;
        return fn();
    };
    QFuture<R> future = QtConcurrent::run(std::move(job));
    if constexpr (std::is_void_v<R>) {
        co_await future;
        co_return;
    } else {
        co_return co_await future;
    }
}
