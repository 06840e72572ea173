/*
 * Adapts OzmCore to the CoredBinding interface and turns its exceptions into plain answers. Calls
 * that return a number go through guarded(), which answers -2 on an exception; the two optional
 * ones answer nullopt. hasEmbeddedCored() is passed on without such a guard.
 */
#include "engine/CoredBinding.h"

#include <exception>

#include "engine/OzmCore.h"

namespace {
// Every call tolerates a core that is not initialised yet: the daemon simply is not there.
class OzmCoredBinding final : public CoredBinding {
public:
    explicit OzmCoredBinding(OzmCore* core = nullptr) : m_core(core) {}
    bool hasEmbeddedCored() override { return core().hasEmbeddedCored(); }
    std::optional<Json> queryCapabilities() override
    {
        try {
            return core().queryCapabilities();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    int coredListeningPort() override { return guarded([this] { return core().coredListeningPort(); }); }
    int coredStart() override { return guarded([this] { return core().coredStart(); }); }
    int coredStop() override { return guarded([this] { return core().coredStop(); }); }
    std::optional<QString> lastError() override
    {
        try {
            return core().lastError();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

private:
    // With no core given, the process-wide one is looked up on each call, so building the static
    // binding does not touch OzmCore.
    OzmCore& core() const { return m_core ? *m_core : OzmCore::instance(); }
    OzmCore* m_core;

    template <typename F>
    static int guarded(F call)
    {
        try {
            return call();
        } catch (const std::exception&) {
            // The code is negative, so CoredClient::start() takes it neither for a port nor for a
            // successful start.
            return -2;  // not initialised: as if the function were missing
        }
    }
};
}  // namespace

CoredBinding& CoredBinding::ozmCore()
{
    static OzmCoredBinding binding;
    return binding;
}

std::unique_ptr<CoredBinding> CoredBinding::over(OzmCore& core) { return std::make_unique<OzmCoredBinding>(&core); }
