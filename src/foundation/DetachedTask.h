#pragma once

#include <exception>
#include <utility>

#include <QCoroTask>

#include "foundation/GlobalErrorHandlers.h"

// Starts a task that nobody awaits. An exception it ends with would otherwise vanish; it goes to the
// global error handlers instead.
template <typename T>
void startDetached(QCoro::Task<T>&& task)
{
    [](QCoro::Task<T> t) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            dispatchPlatformError(std::current_exception());
        }
    }(std::move(task));
}
