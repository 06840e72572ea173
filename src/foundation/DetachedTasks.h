#pragma once

#include <chrono>

#include <QString>

#include <QCoroTask>

// Runs the coroutines that nobody awaits (periodic sweeps, work that outlives a caller's time limit) and
// keeps count of the ones still running. Each is the root of its chain: what it touches after an await it
// must own or guard (a shared state, a QPointer or weak token of its object), because its starter may be gone
// by then. A failure that nobody would otherwise see is logged under the owner's tag. Tests drain the count
// before the process ends, so no frame is left suspended at exit.
class DetachedTasks {
public:
    static void start(QCoro::Task<void> task, const char* owner);

    template <typename T>
    static void start(QCoro::Task<T> task, const char* owner)
    {
        start(discardResult(std::move(task)), owner);
    }

    static int running();
    // Spins the event loop until no detached task runs or the limit passes; whether none runs.
    static bool drain(std::chrono::milliseconds limit);

private:
    template <typename T>
    static QCoro::Task<void> discardResult(QCoro::Task<T> task)
    {
        co_await std::move(task);
    }
};
