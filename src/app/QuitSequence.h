#pragma once

#include <chrono>
#include <functional>

#include <QCoroTask>

// The client's way out once its event loop has returned, in this order: a running tunnel is ended (the
// system proxy put back; when the disconnect fails or hangs, the proxy the client owns is cleared), any
// system-proxy record the client still owns is put back, tunnel or not (a crashed run's among them), what
// still runs is stopped (the session's sampling and streams), the requests still in flight are cancelled and
// their coroutines given the turns of the loop they need to unwind, the worker threads still inside a call are
// waited for, the background coroutines still suspended (a short wait of a start-up step) are let run to
// their end, the network connections kept open are closed while the application object lives, and only
// then are the objects deleted. Worker threads are never waited for unbounded: a hung disconnect or a
// hung worker never keeps the process from ending, and every wait has its own limit.
class QuitSequence {
public:
    static constexpr std::chrono::milliseconds kDisconnectLimit{15'000};
    static constexpr std::chrono::milliseconds kWorkerLimit{5'000};
    static constexpr std::chrono::milliseconds kWorkerPoll{10};
    static constexpr std::chrono::milliseconds kRequestLimit{3'000};
    static constexpr std::chrono::milliseconds kTaskLimit{3'000};

    // Every member may be empty: the step is then skipped.
    struct Steps {
        std::function<bool()> tunnelUp;                       // a session runs or is being set up
        std::function<QCoro::Task<bool>()> disconnect;        // true = the session ended
        std::function<QCoro::Task<void>()> clearOwnedProxy;   // points the system away from our proxy port
        std::function<QCoro::Task<void>()> restoreOwnedProxy; // puts back any proxy record still owned, tunnel or not
        std::function<void()> stopActivity;                   // timers, streams and subscriptions stop
        std::function<void()> cancelRequests;                 // requests in flight end as cancelled; new ones are refused
        std::function<bool()> requestsEnded;                  // the cancelled requests' coroutines have unwound
        std::function<bool()> workersIdle;                    // no worker thread is inside a call any more
        std::function<bool()> tasksEnded;                     // no background coroutine is left suspended
        std::function<void()> closeConnections;               // kept-alive sockets closed
        std::function<void()> deleteObjects;
    };

    // The steps, awaited in order (the limits are scaled by the timing setting).
    static QCoro::Task<void> run(Steps steps);
    // Runs them to the end from outside the event loop (after the application's exec returned).
    static void runToEnd(Steps steps);
};
