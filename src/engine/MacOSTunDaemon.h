#pragma once

#include "foundation/Enums.h"

// The macOS TUN helper daemon. This build has none: every query answers unsupported and touches nothing.
class MacOSTunDaemon {
public:
    static MacOSTunDaemon& instance();
    MacOSTunDaemonState queryState() const { return MacOSTunDaemonState::unsupported; }
};
