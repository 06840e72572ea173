#pragma once

#include <optional>

#include <QString>

#include "backend/account/GateClock.h"

// The page state of the authentication gate, created with it.
struct AuthGateState {
    bool isChecking = true;        // the start-up check runs; the splash shows
    bool isAuthenticated = false;  // a valid session exists
    int frameCount = 0;            // frames built since the page started
    std::optional<GateClock::TimerId> splashFallbackTimer;
    qint64 createdAtMs = 0;        // on the gate's clock: base of the frame log and of the minimum splash time
    std::optional<QString> pendingLink;      // the latest link received while checking
    std::optional<QString> lastHandledLink;  // the last link handled with success
    bool linkBusy = false;
    bool splashReleased = false;
    bool kicked = false;           // the backend logged this device out; cleared by the next sign-in
};
