#pragma once

#include <memory>
#include <optional>

#include <QString>

#include "foundation/Json.h"

// What the embedded daemon client needs of the native core binding. The default answers through the
// process-wide OzmCore; tests put a local daemon of their own behind it.
class OzmCore;

class CoredBinding {
public:
    virtual ~CoredBinding() = default;

    // The process-wide binding over OzmCore::instance().
    static CoredBinding& ozmCore();
    // A binding over one core the caller owns (it must outlive the binding).
    static std::unique_ptr<CoredBinding> over(OzmCore& core);

    virtual bool hasEmbeddedCored() = 0;
    virtual std::optional<Json> queryCapabilities() = 0;
    // -1 before the daemon runs, -2 when the function is missing.
    virtual int coredListeningPort() = 0;
    // The bound port, or a negative code.
    virtual int coredStart() = 0;
    virtual int coredStop() = 0;
    virtual std::optional<QString> lastError() = 0;
};
