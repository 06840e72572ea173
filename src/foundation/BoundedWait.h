#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <QCoroSignal>
#include <QCoroTask>

#include "foundation/AwaitLatch.h"
#include "foundation/DetachedTasks.h"
#include "foundation/SignalWait.h"

namespace bounded {

template <typename T>
struct State {
    std::optional<T> value;
    std::exception_ptr error;
    AwaitLatch done;
};

template <typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<State<T>> state)
{
    try {
        state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done.set();
}

// Waits at most `limit` for the task. The task keeps running on its own when the wait gives up (its late
// result goes unread): a limit stops the wait, not the work, so the task must guard whatever it touches after
// its own awaits, and must end by a limit of its own. Within the limit its failure is rethrown;
// past it the answer is none.
template <typename T>
QCoro::Task<std::optional<T>> awaitWithin(QCoro::Task<T> task, std::chrono::milliseconds limit)
{
    auto state = std::make_shared<State<T>>();
    DetachedTasks::start(runInto(std::move(task), state), "BoundedWait");
    if (!state->done.isSet())
        co_await signalWithin(&state->done, &AwaitLatch::fired, limit);
    if (!state->done.isSet())
        co_return std::nullopt;
    if (state->error)
        std::rethrow_exception(state->error);
    co_return std::move(state->value);
}

}  // namespace bounded
