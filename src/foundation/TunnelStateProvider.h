#pragma once

#include <QCoroTask>

// Answers whether the connection service holds a live connection. The tunnel facade installs itself
// when the engine starts; with none installed the state cannot be learned.
class TunnelStateProvider {
public:
    virtual ~TunnelStateProvider() = default;

    // May be slow and may throw; callers bound the wait themselves.
    virtual QCoro::Task<bool> isConnected() = 0;

    // The process-wide provider (not owned), or nullptr when none is installed.
    static TunnelStateProvider* current() { return slot(); }
    static void setCurrent(TunnelStateProvider* provider) { slot() = provider; }

private:
    static TunnelStateProvider*& slot()
    {
        static TunnelStateProvider* p = nullptr;
        return p;
    }
};
