#pragma once

#include <exception>
#include <utility>

#include <QCoroTask>

#include "foundation/DetachedTasks.h"
#include "foundation/GlobalErrorHandlers.h"

// Starts a task that nobody awaits. An exception it ends with would otherwise vanish; it goes to the
// global error handlers instead. It runs as one of the DetachedTasks, so the quit (and a test's drain)
// waits for it like any other background task: none is left suspended when the process ends.
template <typename T>
void startDetached(QCoro::Task<T>&& task)
{
    DetachedTasks::start([](QCoro::Task<T> t) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            dispatchPlatformError(std::current_exception());
        }
    }(std::move(task)), "DetachedTask");
}
