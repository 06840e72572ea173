#include "app/HttpSetup.h"

#include <QSslConfiguration>
#include <QTimer>

#include "app/AppConfig.h"
#include "backend/http/PlatformAccessManager.h"
#include "backend/http/PlatformClientTrust.h"
#include "backend/http/RhttpClient.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "foundation/OneShotWait.h"
#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"
#include "foundation/GlobalErrorHandlers.h"
#include "foundation/Log.h"
#include "foundation/StartupTracer.h"

namespace {
bool g_done = false;
std::function<QCoro::Task<void>()>& initializer()
{
    static std::function<QCoro::Task<void>()> f = []() -> QCoro::Task<void> {
        co_await RhttpClient::instance().ensureInitialized();
    };
    return f;
}
}  // namespace

void HttpSetup::setTransportInitializer(std::function<QCoro::Task<void>()> init) { initializer() = std::move(init); }

void HttpSetup::resetForTesting()
{
    g_done = false;
    PlatformAccessManager::setOverridesInstalled(false);
}

void HttpSetup::scheduleHttpOverrides()
{
    QTimer::singleShot(0, [] { startDetached(initHttpOverrides()); });
}

QCoro::Task<void> HttpSetup::initHttpOverrides()
{
    AppConfig::dump();
    std::exception_ptr failure;
    bool timedOut = false;
    try {
        QCoro::Task<bool> work = []() -> QCoro::Task<bool> {
            co_await installHttpOverrides();
            co_return true;
        }();
        const std::optional<bool> done = co_await oneshot::awaitWithin(std::move(work), kInitLimit);
        timedOut = !done.has_value();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!timedOut && !failure) {
        StartupTracer::instance().mark(QStringLiteral("http_overrides.init.ready"));
        co_return;
    }
    const QString text = timedOut ? QStringLiteral("TimeoutException after 0:00:02.000000: Future not completed")
                                  : thrownText(failure);
    Log::console("Main", "HTTP overrides init error: " + text);
    StartupTracer::instance().mark(QStringLiteral("http_overrides.init.error"), text);
}

QCoro::Task<void> HttpSetup::installHttpOverrides()
{
    if (g_done)
        co_return;
    g_done = true;
    // Every platform client made from now on (QNetworkAccessManager, a plain QSslSocket) trusts what the
    // client's own transport trusts, the extra roots of the system store included.
    QSslConfiguration::setDefaultConfiguration(SecureSocketContextProvider::instance().context());
    // The context leaves the extra roots out (naming any root would end the on-demand lookup of the
    // system's), so each platform client's failed chain check is put to them as the own transport does.
    PlatformClientTrust::install();
    // The clients the services make send the client's user agent and give up on a silent server.
    PlatformAccessManager::setOverridesInstalled(true);
    Log::console("HttpOverrides", QStringLiteral("Global HTTP overrides initialized"));
    HttpReadyOutcome outcome;
    std::exception_ptr failure;
    try {
        co_await initializer()();
        Log::console("HttpOverrides", QStringLiteral("Rhttp client initialized with custom DNS support"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        outcome.ownTransport = false;
        outcome.error = thrownText(failure);
        Log::console("HttpOverrides", "Failed to initialize rhttp: " + outcome.error);
        Log::console("HttpOverrides", QStringLiteral("Falling back to standard HTTP client"));
    }
    HttpReady::instance().complete(outcome);
}
