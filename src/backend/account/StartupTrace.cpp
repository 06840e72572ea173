/*
 * Passes each trace call straight to the process-wide tracer and keeps no state of its own, so the
 * choice of StartupTrace object decides where the steps end up.
 */
#include "backend/account/StartupTrace.h"

#include "foundation/StartupTracer.h"

namespace {

class TracerForwarder : public StartupTrace {
public:
    void mark(const QString& step, const std::optional<QString>& detail) override
    {
        StartupTracer::instance().mark(step, detail);
    }
    void complete(const QString& step) override { StartupTracer::instance().complete(step); }
    QCoro::Task<void> reportFailure(QString message, QString code, std::optional<QString> error,
                                    std::optional<QString> stackTrace) override
    {
        co_await StartupTracer::instance().reportFailure(std::move(message), std::move(code), std::move(error),
                                                          std::move(stackTrace));
    }
};

}  // namespace

StartupTrace& StartupTrace::standard()
{
    // Built on the first call and shared by later ones; callers get a reference and must not
    // delete it.
    static TracerForwarder forwarder;
    return forwarder;
}
