#pragma once

#include <QCoroTask>

#include "foundation/TunnelStateProvider.h"

class RustCore;

// The shell's view of the connection: whether a session is up, and a way to end it. Owns nothing;
// every answer comes from the connection service.
class TunnelService : public TunnelStateProvider {
public:
    // core nullptr: the process-wide RustCore.
    explicit TunnelService(RustCore* core = nullptr) : m_core(core) {}
    static TunnelService& instance();

    QCoro::Task<bool> isConnected() override;
    bool isConnectedNow() const;
    QCoro::Task<bool> disconnect();

private:
    RustCore& core() const;
    RustCore* m_core;
};
