#pragma once

#include <chrono>
#include <functional>

#include <QCoroTask>

#include "foundation/HttpReady.h"

// The HTTP set-up at the end of start-up: the process-wide TLS defaults, the own transport's one-time
// initialisation, and the HTTP-ready signal, which it completes with the outcome.
class HttpSetup {
public:
    static constexpr std::chrono::milliseconds kInitLimit{2'000};

    // The own transport's one-time initialisation (a seam for tests).
    static void setTransportInitializer(std::function<QCoro::Task<void>()> init);
    // Queued behind the current turn of the event loop; returns at once.
    static void scheduleHttpOverrides();
    // The configuration dump, then installHttpOverrides() within kInitLimit.
    static QCoro::Task<void> initHttpOverrides();
    // Runs its body once per process; completes the HTTP-ready signal.
    static QCoro::Task<void> installHttpOverrides();
    static void resetForTesting();
};
