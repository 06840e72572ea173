#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <openssl/crypto.h>

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroTask>

// The pool the client's blocking work runs on, apart from Qt's global pool: Qt's own painting splits a large
// image operation (a smooth scale, a conversion) into pieces on the global pool and waits for them on the
// interface thread, so one long job there (the parse of a huge subscription) holds every frame of the window
// until it ends. On a machine with one core the global pool has a single thread. This one has at least four,
// so a short job (a key derivation) does not wait for a long one either.
QThreadPool& workerPool();

// Makes the calling thread give way to the interface thread when both want the same core: background work
// (a worker of the pool, a latency probe) runs at a lower scheduling priority, so a machine with one core
// still paints and answers input while it runs. Once per thread; where the system has no per-thread
// priority for ordinary threads it does nothing.
void yieldToInterfaceThread();

// Runs fn on workerPool(), or here when the pool is already gone (the process is ending).
void startInWorkerPool(std::function<void()> fn);

// Hands a value to a worker to be destroyed there: freeing a list of a hundred thousand nodes holds the
// calling thread for a tenth of a second. A value still shared with another holder only drops its reference.
template <typename T>
void releaseInWorker(T&& value)
{
    auto box = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    startInWorkerPool([box = std::move(box)]() mutable { box.reset(); });
}

// Blocking work (native core calls, parsing, key derivation, cache coding) runs on a worker thread of
// workerPool().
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
    struct DropThreadState {
        ~DropThreadState() { OPENSSL_thread_stop(); }
    };
    if constexpr (std::is_void_v<R>) {
        auto job = [fn = std::forward<F>(fn)]() mutable {
            DropThreadState drop;
            yieldToInterfaceThread();
            fn();
        };
        QFuture<void> future = QtConcurrent::run(&workerPool(), std::move(job));
        co_await future;
        co_return;
    } else {
        // The result is moved out of a slot of its own, not copied out of the future: the future's store keeps
        // its copy until the worker has let go of the task, and a list handed back through it would still be
        // shared then, so that its first write here would copy every element.
        auto slot = std::make_shared<std::optional<R>>();
        auto job = [fn = std::forward<F>(fn), slot]() mutable {
            DropThreadState drop;
            yieldToInterfaceThread();
            slot->emplace(fn());
        };
        QFuture<void> future = QtConcurrent::run(&workerPool(), std::move(job));
        co_await future;  // rethrows what the job threw
        co_return std::move(**slot);
    }
}
