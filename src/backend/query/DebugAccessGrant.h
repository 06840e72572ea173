#pragma once

#include <chrono>
#include <optional>

#include <QString>

#include "foundation/Json.h"

// The answer to a debug-mode unlock code: whether it was accepted, the debug token and its lifetime.
struct DebugAccessGrant {
    bool valid = false;
    std::optional<QString> debugToken;
    std::optional<std::chrono::seconds> expiresIn;  // none when the reply gave no positive lifetime
    std::optional<int> remainingTries;              // code checks the backend still allows, when it says

    static DebugAccessGrant fromReply(const Json& reply);
};
