/*
 * Holds the splash until the window has drawn enough frames or a fallback timer fires, then runs
 * the start-up check once: security set-up, transport readiness, the stored session token and a
 * question to the panel about it. The outcome goes to the GateModel and out through checkFinished.
 * Nothing begins before watchFrames, which starts both the timer and the frame count. From
 * construction on, the model's signals drive login, logout and quick-login links; a link that
 * comes during the check is parked and replayed at its end.
 */
#include "app/AppGate.h"

#include <QCoroTimer>
#include <QQuickWindow>

#include "backend/http/HttpErrors.h"
#include "foundation/BoundedWait.h"
#include "backend/query/ApiConfig.h"
#include "backend/query/PanelApi.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/BreadcrumbRecorder.h"
#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"
#include "foundation/GlobalErrorHandlers.h"
#include "foundation/HttpReady.h"
#include "foundation/Log.h"
#include "foundation/SocketException.h"
#include "foundation/SecurityInitializer.h"
#include "foundation/StartupTracer.h"
#include "shell/app/GateModel.h"

AppGate::AppGate(GateModel* model, QObject* parent) : QObject(parent), m_model(model)
{
    // The minimum splash time is measured from here, not from the first frame.
    m_created.start();
    StartupTracer::instance().mark(QStringLiteral("auth_gate.init_state"));
    // A window that isn't shown may swap no frames at all; the timer then releases the splash, or
    // start-up would wait for ever.
    m_fallback.setSingleShot(true);
    m_fallback.setInterval(kSplashFallback);
    connect(&m_fallback, &QTimer::timeout, this, [this] {
        if (m_frames < kFramesBeforeRelease) {
            Log::console("AuthGate", QStringLiteral("Splash timeout fallback after 3s (frames=%1)").arg(m_frames));
            releaseSplash();
        }
    });
    connect(model, &GateModel::loginSucceeded, this, [this] { startDetached(onLoginSuccess()); });
    connect(model, &GateModel::logoutRequested, this, [this] { startDetached(logout()); });
    connect(model, &GateModel::quickLoginLink, this, &AppGate::handleIncomingLink);
    Log::console("AuthGate", QStringLiteral("initState called"));
}

// Matches by prefix and by case: "zh", "zh-CN" and "zh_TW" get the Chinese text, anything else, an
// empty code included, the English one.
QString AppGate::transportNoticeText(const QString& code)
{
    if (code.startsWith(QLatin1String("zh")))
        return QString::fromUtf8("安全传输未能启动，已改用标准连接。");
    return QStringLiteral("The secure transport could not start; the standard connection is used instead.");
}

void AppGate::watchFrames(QQuickWindow* window)
{
    m_window = window;
    m_fallback.start();
    // With a threaded render loop frameSwapped comes from the render thread; the queued connection
    // runs onFrame on the gate's own thread, so the counters need no lock.
    connect(window, &QQuickWindow::frameSwapped, this, &AppGate::onFrame, Qt::QueuedConnection);
}

void AppGate::onFrame()
{
    // A call already queued when the splash was released can still arrive after the disconnect.
    if (m_released)
        return;
    ++m_frames;
    Log::console("AuthGate", QStringLiteral("Frame %1 rendered, elapsed=%2ms").arg(m_frames).arg(m_created.elapsed()));
    if (m_frames == 1)
        StartupTracer::instance().mark(QStringLiteral("auth_gate.frame_1"));
    // An idle scene draws nothing, so each counted frame has to ask for the next, or the count
    // would stall until the timer fires.
    if (m_frames >= kFramesBeforeRelease)
        releaseSplash();
    else if (m_window)
        m_window->update();  // the next frame
}

void AppGate::releaseSplash()
{
    // The frame count and the timer both lead here; the flag lets the first through, so checkAuth
    // starts once.
    if (m_released)
        return;
    m_released = true;
    m_fallback.stop();
    if (m_window)
        disconnect(m_window, &QQuickWindow::frameSwapped, this, &AppGate::onFrame);
    // Without a model the check isn't started, and checkFinished isn't emitted.
    if (!m_model)
        return;
    Log::console("AuthGate", QStringLiteral("Removing native splash after %1 frames").arg(m_frames));
    StartupTracer::instance().mark(QStringLiteral("auth_gate.splash.remove"), QStringLiteral("frames=%1").arg(m_frames));
    m_model->release();
    startDetached(checkAuth());
}

QCoro::Task<void> AppGate::checkAuth()
{
    QPointer<AppGate> self(this);
    StartupTracer& tracer = StartupTracer::instance();
    tracer.mark(QStringLiteral("auth_gate.check_auth.start"));
    bool result = false;
    // co_await isn't allowed inside a catch handler, so the exception is carried out of it and
    // reported below.
    std::exception_ptr failure;
    try {
        tracer.mark(QStringLiteral("security.initialize.start"));
        QCoro::Task<SecurityInitResult> security = SecurityInitializer::instance().initialize();
        const std::optional<SecurityInitResult> secured = co_await bounded::awaitWithin(std::move(security), kSecurityLimit);
        // A timeout becomes an ordinary failed result and takes the same path as a real failure:
        // logged and reported, while start-up goes on.
        const SecurityInitResult outcome = secured ? *secured
            : SecurityInitResult{false, QStringLiteral("Security initialization timed out")};
        if (outcome.success) {
            Log::console("AuthGate", QStringLiteral("Security initialized successfully"));
            tracer.mark(QStringLiteral("security.initialize.success"));
        } else {
            const QString message = outcome.message.value_or(QStringLiteral("SecurityInitializer returned failure"));
            Log::console("AuthGate", "Security initialization failed: " + message);
            co_await tracer.reportFailure(message, QStringLiteral("startup_security_init_failure"));
        }
        tracer.mark(QStringLiteral("http_ready.await"));
        const std::optional<HttpReadyOutcome> ready = co_await HttpReady::instance().wait(kHttpReadyLimit);
        // The notice is shown only for an outcome that says the own transport isn't in use; a
        // timeout is just logged.
        if (!ready)
            Log::console("AuthGate", QStringLiteral("httpReady timed out, proceeding with default client"));
        else if (!ready->ownTransport && m_model)
            m_model->setTransportNotice(transportNoticeText(m_language));

        tracer.mark(QStringLiteral("auth.mode.standard"));
        const std::optional<QString> token = co_await ApiConfig::instance().getV2SessionToken();
        // An empty token counts as none: the panel isn't asked and result stays false.
        if (token && !token->isEmpty()) {
            Log::console("AuthGate", QStringLiteral("v2 mode: verifying session token online"));
            tracer.mark(QStringLiteral("auth.session.verify.start"));
            result = co_await validateSession();
            tracer.mark(QStringLiteral("auth.session.verify.done"), result ? QStringLiteral("valid") : QStringLiteral("invalid"));
        } else {
            Log::console("AuthGate", QStringLiteral("v2 mode: no session token"));
            tracer.mark(QStringLiteral("auth.session.absent"));
        }
        const qint64 elapsed = m_created.elapsed();
        // Only the remainder is waited for: with a minimum of 1000 ms and 700 ms gone, 300 ms. A
        // slower check adds no delay.
        if (elapsed < kMinimumSplash.count()) {
            tracer.mark(QStringLiteral("auth_gate.splash.delay"), QStringLiteral("%1ms").arg(kMinimumSplash.count() - elapsed));
            QTimer wait;
            wait.setSingleShot(true);
            wait.start(int(kMinimumSplash.count() - elapsed));
            co_await wait;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString text = thrownText(failure);
        co_await tracer.reportFailure(QStringLiteral("_checkAuth failed before startup completed"),
                                      QStringLiteral("startup_auth_gate_failure"), text);
        Log::console("AuthGate", "_checkAuth failed: " + text);
        // The exception may have come after the session was accepted, with result already true.
        result = false;
    }
    // The gate may have been destroyed during a wait; the lines below use its members.
    if (!self)
        co_return;
    if (m_model)
        m_model->setState(false, result);
    tracer.complete(result ? QStringLiteral("startup.authenticated") : QStringLiteral("startup.unauthenticated"));
    emit checkFinished(result);
    // Comes after setState, because handleIncomingLink parks a link again while the model is still
    // checking.
    if (!m_pendingLink.isEmpty()) {
        const QString link = m_pendingLink;
        // Cleared before the call, so that a link parked anew by the handler isn't wiped.
        m_pendingLink.clear();
        handleIncomingLink(link);
    }
}

// True when the panel answers within the limit; the reply's content isn't looked at. A timeout or
// a transient network error gives false but leaves the stored session, so the next start can try
// again. Any other error clears it.
QCoro::Task<bool> AppGate::validateSession()
{
    std::exception_ptr failure;
    try {
        QCoro::Task<Json> info = PanelApi::instance().userInfo();
        const std::optional<Json> reply = co_await bounded::awaitWithin(std::move(info), kUserInfoLimit);
        if (reply)
            co_return true;
        Log::console("AuthGate", QStringLiteral("getUserInfo timeout"));
        co_return false;
    } catch (...) {
        failure = std::current_exception();
    }
    if (isTransientNetworkError(failure)) {
        // Unreachable backend: the session stays for the next start.
        Log::console("AuthGate", QStringLiteral("Network unreachable, keeping the stored session"));
        co_return false;
    }
    Log::console("AuthGate", "Token validation failed: " + thrownText(failure));
    co_await ApiConfig::instance().clearAuthData();
    co_return false;
}

QCoro::Task<void> AppGate::onLoginSuccess()
{
    BreadcrumbRecorder::instance().userAction(QStringLiteral("login_success"));
    if (m_model)
        m_model->setAuthenticated(true);
    // Nothing is awaited here; this statement is what makes the function a coroutine, as its Task
    // return type needs.
    co_return;
}

QCoro::Task<void> AppGate::logout()
{
    QPointer<AppGate> self(this);
    BreadcrumbRecorder::instance().userAction(QStringLiteral("logout"));
    std::exception_ptr failure;
    try {
        co_await PanelApi::instance().logout();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        Log::console("AuthGate", "Server logout failed, clearing local session: " + thrownText(failure));
    // Runs whether or not the server call threw, so a user who is offline can still sign out. Only
    // the model update below needs the gate to be alive.
    co_await ApiConfig::instance().clearAuthData();
    ApiMemoryCache::instance().clear();
    if (self && m_model)
        m_model->setAuthenticated(false);
}

void AppGate::handleIncomingLink(const QString& link)
{
    if (link.isEmpty())
        return;
    // One link is held at most: a later one replaces it.
    if (!m_model || m_model->checking()) {
        m_pendingLink = link;
        return;
    }
    // The quick-login handler takes the link over once it is wired in; until then it is only noted.
    Log::console("AuthGate", QStringLiteral("Quick login link received (%1 characters)").arg(link.size()));
}
