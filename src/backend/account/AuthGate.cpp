/*
 * Decides whether the client shows the splash, the sign-in view or the shell, and carries a
 * session from the start-up check to its end. Counted frames or a fallback timer release the
 * splash, and that starts the check of the stored token, whose result sets the view. Sign-ins meet
 * in one hand-over that turns down a second one, and the ways a session ends meet in one routine
 * that later ends join while its tunnel is being stopped. Login links wait until the check is over
 * and may ask the user a question first. The coroutines share the gate's flags, so these are read
 * again after a suspension before anything acts on them.
 */
#include "backend/account/AuthGate.h"

#include <QPointer>

#include <QCoroSignal>

#include "backend/account/AccountErrors.h"
#include "backend/account/CoreApiException.h"
#include "backend/account/DeepLinkSource.h"
#include "backend/account/DeviceManager.h"
#include "backend/account/GateClock.h"
#include "backend/account/UserInfo.h"
#include "backend/account/QuickLoginService.h"
#include "backend/account/SessionFailure.h"
#include "backend/account/StartupTrace.h"
#include "foundation/AwaitLatch.h"
#include "backend/http/HttpErrors.h"
#include "backend/provider/AirportService.h"
#include "backend/query/ApiConfig.h"
#include "backend/query/EncryptedHttpClient.h"
#include "backend/query/PanelApi.h"
#include "backend/query/PendingSignOut.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/BreadcrumbRecorder.h"
#include "foundation/CancelledError.h"
#include "foundation/Clock.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Errors.h"
#include "foundation/HttpReady.h"
#include "foundation/Log.h"
#include "foundation/PreferenceWrites.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SecureStorage.h"
#include "foundation/SecurityInitializer.h"
#include "foundation/SharedTask.h"

namespace {

constexpr const char* kTag = "AuthGate";

void console(const QString& message) { Log::console(kTag, message); }

// Drops the result of an end so that it fits runDetached, which takes a task without one. An
// exception still passes through the co_await and is logged there.
QCoro::Task<void> withoutResult(QCoro::Task<bool> task) { co_await std::move(task); }

const QString kGenericLoginFailure = QString::fromUtf8("登录失败，请稍后重试");

}  // namespace

// One question to the user, held jointly by the gate and by the coroutine waiting in
// askConfirmation, so it outlives whichever lets go first. The answer must be written before the
// latch is set, and since it starts as false, a latch set without an answer counts as a refusal.
struct AuthGate::Confirmation {
    QString kind;
    QString title;
    QString text;
    bool confirmed = false;
    AwaitLatch answered;
};

QString AuthGate::kickedMessage()
{
    // The catalogue's text in the interface language; its English where no translation is installed.
    const QString text = qtTrId("loggedInOnAnotherDevice");
    // qtTrId returns the id itself when no installed translation has it, so a text equal to the id
    // means "not translated" and must not reach the user.
    if (text.isEmpty() || text == QLatin1String("loggedInOnAnotherDevice"))
        return QStringLiteral("Your account has been logged in on another device. You have been logged out.");
    return text;
}

// Fills in the services that are called without a test further on. The others, such as stopInput,
// endConnection and the cache clearers, may stay empty and are tested where they are used.
AuthGate::AuthGate(Services services, QObject* parent) : QObject(parent), m_services(std::move(services))
{
    // m_quickLogin is the pointer that gets used and owns nothing; m_ownQuickLogin is filled only
    // when no service was passed in, and then keeps the object alive for as long as the gate.
    if (m_services.quickLogin) {
        m_quickLogin = m_services.quickLogin;
    } else {
        m_ownQuickLogin = std::make_unique<QuickLoginService>();
        m_quickLogin = m_ownQuickLogin.get();
    }
    if (!m_services.fetchUserInfo) {
        // The pointer is captured instead of the gate, so the function does not depend on the
        // gate's lifetime. A null pointer is resolved to the shared instance at each call.
        PanelApi* panel = m_services.api;
        m_services.fetchUserInfo = [panel] { return UserInfo::fetch(panel ? *panel : PanelApi::instance()); };
    }
    if (!m_services.securityStartup) {
        // This lambda is a coroutine, and a coroutine's captures live in the lambda object, not in
        // its frame. It captures nothing, so it may suspend whatever becomes of that object.
        m_services.securityStartup = []() -> QCoro::Task<SecurityOutcome> {
            const SecurityInitResult result = co_await SecurityInitializer::instance().initialize();
            SecurityOutcome outcome;
            outcome.success = result.success;
            outcome.message = result.message;
            co_return outcome;
        };
    }
    if (!m_services.httpReady) {
        m_services.httpReady = []() -> QCoro::Task<void> {
            // Longer than the gate's own limit, which decides; a signal that never comes must not throw.
            co_await HttpReady::instance().wait(std::chrono::milliseconds(2 * kHttpReadyLimitMs));
        };
    }
    if (!m_services.reloadAirport)
        m_services.reloadAirport = [] { return AirportService::instance().reload(); };
    // The splash's minimum time and the elapsed times in the log count from here, not from
    // start().
    m_state.createdAtMs = clock().nowMs();
}

AuthGate::~AuthGate()
{
    // Lowered before the latch is set, so that a coroutine resumed by it finds the gate unmounted.
    // The pending question is left unconfirmed, which its waiter reads as a refusal.
    m_mounted = false;
    if (m_state.splashFallbackTimer)
        clock().cancelTimer(*m_state.splashFallbackTimer);
    if (m_confirmation)
        m_confirmation->answered.set();
}

// These accessors prefer the service passed in and fall back to the shared instance. The choice is
// made at each call, so a shared instance is not touched before it is needed.
GateClock& AuthGate::clock() const { return m_services.clock ? *m_services.clock : GateClock::system(); }
StartupTrace& AuthGate::trace() const { return m_services.trace ? *m_services.trace : StartupTrace::standard(); }
ApiConfig& AuthGate::config() const { return m_services.config ? *m_services.config : ApiConfig::instance(); }
DeviceManager& AuthGate::devices() const { return m_services.devices ? *m_services.devices : DeviceManager::instance(); }
PanelApi& AuthGate::api() const { return m_services.api ? *m_services.api : PanelApi::instance(); }
ApiMemoryCache& AuthGate::cache() const { return m_services.cache ? *m_services.cache : ApiMemoryCache::instance(); }
PreferencesStore& AuthGate::preferences() const
{
    return m_services.preferences ? *m_services.preferences : PreferencesStore::instance();
}

QString AuthGate::view() const
{
    // Checking outranks the session: during a reload both flags are true and the splash is shown,
    // while the gate still knows that a session is up.
    if (m_state.isChecking)
        return QStringLiteral("splash");
    return m_state.isAuthenticated ? QStringLiteral("shell") : QStringLiteral("signIn");
}

// An empty argument leaves its flag as it is, and both changes are announced by one signal. After
// a successful start-up check, (false, true) therefore takes the view from splash straight to
// shell, with no moment in which the sign-in view could appear.
void AuthGate::setFlags(std::optional<bool> checking, std::optional<bool> authenticated)
{
    bool changed = false;
    if (checking && *checking != m_state.isChecking) {
        m_state.isChecking = *checking;
        changed = true;
    }
    if (authenticated && *authenticated != m_state.isAuthenticated) {
        // A shell leaves the window only as the view switch of a session's end.
        if (!*authenticated && !m_endSwitchingView) {
            // Only runEnd raises m_endSwitchingView. A caller that lowers the session flag by
            // itself would skip the token, the tunnel and the removals; a development build aborts
            // on that, other builds log it and go on.
            Log::info(kTag, QStringLiteral("The shell was closed outside the end of a session"));
#ifdef VABRIX_DEVELOPMENT_BUILD
            qFatal("AuthGate: the shell was closed outside the end of a session");
#endif
        }
        m_state.isAuthenticated = *authenticated;
        changed = true;
    }
    if (changed)
        Q_EMIT stateChanged();
}

void AuthGate::toast(const QString& kind, const QString& text) { Q_EMIT toastRequested(kind, text); }

void AuthGate::runDetached(QCoro::Task<void> task, QString what)
{
    // Work started without waiting must not lose its error silently, and it is one of the background tasks
    // the quit waits for: a device registration still waiting for its answer at quit must not be left
    // suspended when the process ends.
    DetachedTasks::start(guardDetached(std::move(task), std::move(what)), "AuthGate");
}

// Awaits the task and turns its exception into a log line. A QCoro task starts running when it is
// called, so the work up to its first suspension has already happened when it arrives here.
// m_running counts the tasks still in progress.
QCoro::Task<void> AuthGate::guardDetached(QCoro::Task<void> task, QString what)
{
    ++m_running;
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        console(what + " failed: " + errorText(e));
    }
    --m_running;
}

// ---- page initialisation and the splash release -------------------------------------------------

void AuthGate::start()
{
    // A second call would connect the link signals again, and each link would then be handled
    // twice.
    if (m_started)
        return;
    m_started = true;
    trace().mark(QStringLiteral("auth_gate.init_state"));
    devices().setKickedCallback([this] { onDeviceKicked(); });
    if (m_services.links) {
        // Links may arrive from here on, long before the start-up check has finished;
        // handleIncomingLink keeps them until then.
        runDetached(initialLinkCheck(), QStringLiteral("Initial quick login link"));
        connect(m_services.links, &DeepLinkSource::linkReceived, this, [this](const QString& link) {
            runDetached(handleIncomingLink(link), QStringLiteral("Quick login link"));
        });
        connect(m_services.links, &DeepLinkSource::streamError, this, [](const QString& error) {
            console("Quick login link stream error: " + error);
        });
    }
    console(QStringLiteral("initState called"));
    if (!m_state.splashFallbackTimer) {
        // Frames may never come, for example while the window is not being drawn. The timer then
        // releases the splash, so the start-up check does not depend on rendering.
        m_state.splashFallbackTimer = clock().startTimer(kSplashFallbackMs, [this] {
            // The handle is dropped first because this timer has already fired, which leaves
            // releaseSplash nothing to cancel.
            m_state.splashFallbackTimer.reset();
            if (m_state.frameCount < kFramesBeforeRelease && !m_state.splashReleased) {
                console(QStringLiteral("Splash timeout fallback after 3s (frames=%1)").arg(m_state.frameCount));
                releaseSplash("timer");
            }
        });
    }
    // Frames drawn before this point are not counted towards the release.
    m_wantFrame = true;
}

QCoro::Task<void> AuthGate::initialLinkCheck()
{
    try {
        const std::optional<QString> link = co_await m_services.links->initialLink();
        // An absent or empty link means that the client was not started by one, and nothing is
        // done.
        if (link && !link->isEmpty())
            co_await handleIncomingLink(*link);
    } catch (const std::exception& e) {
        console("Initial quick login link failed: " + errorText(e));
    }
}

void AuthGate::frameRendered()
{
    // Handled before the frame counting is looked at, because a kick comes long after counting has
    // stopped. Waiting for a frame lets the view change first and the message appear on top of it.
    if (m_toastKickOnNextFrame) {
        m_toastKickOnNextFrame = false;
        if (m_mounted)
            toast(QStringLiteral("warning"), kickedMessage());
    }
    if (!m_wantFrame)
        return;
    // The request is used up by this frame and made again below only while more frames are needed,
    // so later frames cost nothing but the two tests above.
    m_wantFrame = false;
    ++m_state.frameCount;
    console(QStringLiteral("Frame %1 rendered, elapsed=%2ms").arg(m_state.frameCount).arg(clock().nowMs() - m_state.createdAtMs));
    if (m_state.frameCount == 1)
        trace().mark(QStringLiteral("auth_gate.frame_1"));
    if (m_state.frameCount >= kFramesBeforeRelease)
        releaseSplash("frames");
    else
        m_wantFrame = true;
}

// Reached from the frame count and from the fallback timer, whichever comes first. splashReleased
// makes the later one do nothing, so the start-up check is started here only once; the argument
// naming the caller is not used.
void AuthGate::releaseSplash(const char*)
{
    if (m_state.splashReleased)
        return;
    m_state.splashReleased = true;
    m_wantFrame = false;
    if (m_state.splashFallbackTimer) {
        clock().cancelTimer(*m_state.splashFallbackTimer);
        m_state.splashFallbackTimer.reset();
    }
    // With the gate going away there is no view to show, so the check is not started either.
    if (!m_mounted)
        return;
    console(QStringLiteral("Removing native splash after %1 frames").arg(m_state.frameCount));
    trace().mark(QStringLiteral("auth_gate.splash.remove"), QStringLiteral("frames=%1").arg(m_state.frameCount));
    if (m_services.releaseFirstFrame)
        m_services.releaseFirstFrame();
    Q_EMIT stateChanged();
    runDetached(checkAuth(), QStringLiteral("Start-up check"));
}

// ---- the start-up check -------------------------------------------------------------------------

QCoro::Task<void> AuthGate::checkAuth()
{
    // The steps run in a fixed order: proxy, security, HTTP client, auth cache, leftover removals,
    // then the token. A failed or late security or HTTP step is reported or logged and the check
    // goes on, while an exception from a later step ends it as signed out, so the splash never
    // stays up because of an error.
    trace().mark(QStringLiteral("auth_gate.check_auth.start"));
    bool result = false;
    // co_await is not allowed inside a catch handler, so the exception is kept here and reported
    // after the try block.
    std::exception_ptr failure;
    // Comes before the steps that may use the network, since a system proxy left in a bad state
    // would affect them too.
    co_await recoverSystemProxyOnce();
    try {
        trace().mark(QStringLiteral("security.initialize.start"));
        SecurityOutcome security;
        try {
            // Thrown only to reach the handler below, which turns it into an ordinary failed
            // outcome with this text.
            if (!m_services.securityStartup)
                throw StateError(QStringLiteral("no security start-up installed"));
            QCoro::Task<SecurityOutcome> run = m_services.securityStartup();
            // An empty result means that the time limit passed first. It becomes a failure with
            // its own message, so a hung start-up step delays the check by the limit at most.
            const std::optional<SecurityOutcome> outcome = co_await clock().within(std::move(run), kSecurityLimitMs);
            if (outcome) {
                security = *outcome;
            } else {
                security.success = false;
                security.message = QStringLiteral("Security initialization timed out");
            }
        } catch (const std::exception& e) {
            security.success = false;
            security.message = errorText(e);
        }
        if (security.success) {
            console(QStringLiteral("Security initialized successfully"));
            trace().mark(QStringLiteral("security.initialize.success"));
        } else {
            console("Security initialization failed: " + security.message.value_or(QString()));
            // The report needs a text, so a missing or empty message is replaced by a fixed one.
            const QString message = security.message && !security.message->isEmpty()
                                        ? *security.message
                                        : QStringLiteral("SecurityInitializer returned failure");
            co_await trace().reportFailure(message, QStringLiteral("startup_security_init_failure"));
        }

        trace().mark(QStringLiteral("http_ready.await"));
        // Stays false when no wait is installed, which then takes the same path as a timeout.
        bool ready = false;
        if (m_services.httpReady)
        {
            QCoro::Task<void> wait = m_services.httpReady();
            ready = co_await clock().withinVoid(std::move(wait), kHttpReadyLimitMs);
        }
        if (!ready)
            console(QStringLiteral("httpReady timed out, proceeding with default client"));

        trace().mark(QStringLiteral("auth_cache.refresh.start"));
        // Must be complete before the session token is asked for below.
        co_await config().refreshAuthCache();
        trace().mark(QStringLiteral("auth_cache.refresh.ready"));
        trace().mark(QStringLiteral("auth.mode.standard"));
        // A sign-out that could not save its removals last time: they are made now, and its session is
        // not looked for even when they fail again.
        if (PendingSignOut::isPending()) {
            console(QStringLiteral("Finishing the previous sign-out's removals"));
            co_await api().finishPendingSignOut();
        }

        const std::optional<QString> token = co_await config().getV2SessionToken();
        if (token && !token->isEmpty()) {
            console(QStringLiteral("v2 mode: verifying session token online"));
            trace().mark(QStringLiteral("auth.session.verify.start"));
            // May already have ended the session when it returns false; the test after the try
            // block takes that into account.
            result = co_await validateSession();
            trace().mark(QStringLiteral("auth.session.verify.done"), result ? QStringLiteral("valid") : QStringLiteral("invalid"));
        } else {
            console(QStringLiteral("v2 mode: no session token"));
            trace().mark(QStringLiteral("auth.session.absent"));
            result = false;
        }

        // Holds a fast check back until the splash has been up for its minimum time. With a
        // minimum of 1000 ms and 400 ms elapsed, it sleeps for 600. A reload long after
        // construction has passed the minimum and does not wait.
        const qint64 elapsed = clock().nowMs() - m_state.createdAtMs;
        if (elapsed < kMinimumSplashMs) {
            const int remaining = int(kMinimumSplashMs - elapsed);
            trace().mark(QStringLiteral("auth_gate.splash.delay"), QStringLiteral("%1ms").arg(remaining));
            co_await clock().sleep(remaining);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QString text;
        try {
            // Rethrown only to read its text. The report is awaited after these handlers for the
            // same reason the exception was stored.
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text = errorText(e);
        } catch (...) {
            text = QStringLiteral("unknown error");
        }
        co_await trace().reportFailure(QStringLiteral("_checkAuth failed before startup completed"),
                                       QStringLiteral("startup_auth_gate_failure"), text, std::nullopt);
        console("_checkAuth failed: " + text);
        result = false;
    }

    // A check run again while a shell is up (the reload) that ends signed out ends that shell's session the
    // one way every end takes, not by the view switch alone.
    if (!result && m_state.isAuthenticated)
        co_await endSession(SessionEnd::refused);
    // Both flags change in one call, so the splash gives way directly to the view that belongs to
    // the result.
    if (m_mounted)
        setFlags(false, result);
    trace().complete(result ? QStringLiteral("startup.authenticated") : QStringLiteral("startup.unauthenticated"));
    if (result) {
        trace().mark(QStringLiteral("device.register.background.schedule"));
        // Not awaited: the shell is already visible, and a slow or failed registration must not
        // hold up the rest of the start-up.
        runDetached(registerDeviceAfterLogin(), QStringLiteral("Device registration"));
    }
    // Runs after the flags are settled, because handling a link depends on whether a session is
    // up.
    if (m_state.pendingLink && !m_state.pendingLink->isEmpty()) {
        const QString link = *m_state.pendingLink;
        // Taken out before it is handled, so a later reload does not handle the same link again.
        m_state.pendingLink.reset();
        runDetached(handleQuickLoginLink(link), QStringLiteral("Deferred quick login link"));
    }
    Q_EMIT checkFinished();
}

QCoro::Task<void> AuthGate::recoverSystemProxyOnce()
{
    if (m_proxyRecoveryRan || !m_services.recoverSystemProxy)
        co_return;
    // Set before the await, so a reload that begins while the recovery is suspended does not start
    // another. A failed recovery is logged and not tried again.
    m_proxyRecoveryRan = true;
    try {
        co_await m_services.recoverSystemProxy();
    } catch (const std::exception& e) {
        console("System proxy recovery failed: " + errorText(e));
    }
}

QCoro::Task<bool> AuthGate::validateSession()
{
    // Returns whether the session may be used. The handler below only chooses an outcome and the
    // work follows after it, since ending a session or checking the trust window has to be
    // awaited.
    enum class Outcome { valid, offline, refused, cancelled };
    Outcome outcome = Outcome::refused;
    try {
        QCoro::Task<UserInfo> fetch = m_services.fetchUserInfo();
        // An empty result is a timeout. It says nothing about the token, so it is treated like an
        // unreachable backend and not like a refusal.
        const std::optional<UserInfo> info = co_await clock().within(std::move(fetch), kUserInfoLimitMs);
        if (info) {
            // Moves the start of the offline trust window to now.
            co_await recordOnlineValidation();
            co_return true;
        }
        console(QStringLiteral("getUserInfo timeout, checking offline trust window"));
        outcome = Outcome::offline;
    } catch (const std::exception& e) {
        // Only the backend's refusal of the session ends it. Not reaching the backend, or a reply cut off,
        // unreadable or in place of the backend's own (a front's error status, a maintenance page), keeps a
        // recently verified session. A check given up at quit is no answer at all: the session stays as it is.
        switch (classifySessionFailure(e)) {
        case SessionFailure::cancelled:
            console(QStringLiteral("Session check cancelled, keeping the stored session"));
            outcome = Outcome::cancelled;
            break;
        case SessionFailure::unreachable:
            if (isTransportFailure(e) || isDnsClassFailure(e))
                console(QStringLiteral("Network unreachable, checking offline trust window"));
            else
                console("Backend unavailable (" + errorText(e) + "), checking offline trust window");
            outcome = Outcome::offline;
            break;
        case SessionFailure::refused:
            console("Token validation failed: " + errorText(e));
            outcome = Outcome::refused;
            break;
        }
    }
    // Returns false without ending anything, so the stored token is still there for the next
    // start.
    if (outcome == Outcome::cancelled)
        co_return false;
    // checkOfflineTrust ends the session itself when the window has passed, so nothing is left to
    // do here.
    if (outcome == Outcome::offline)
        co_return co_await checkOfflineTrust();
    co_await endSession(SessionEnd::refused);
    co_return false;
}

QCoro::Task<void> AuthGate::recordOnlineValidation()
{
    try {
        // Stored in milliseconds of the wall clock, which checkOfflineTrust converts to
        // microseconds. If the write fails, the error is dropped and the older time stays, which
        // can only make the trust window end earlier.
        std::optional<Json> now = Json(static_cast<long long>(Clock::nowMs()));
        co_await changePreferenceInWorker(preferences(), QString::fromLatin1(kLastValidatedKey), std::move(now));
    } catch (...) {
    }
}

QCoro::Task<bool> AuthGate::checkOfflineTrust()
{
    bool clear = false;
    bool trusted = false;
    try {
        // An absent value means that no online check was ever recorded, so there is nothing for
        // offline trust to count from.
        const std::optional<long long> validatedAt = preferences().getInt(QString::fromLatin1(kLastValidatedKey));
        if (!validatedAt) {
            console(QStringLiteral("Never validated online, rejecting offline token"));
            clear = true;
        } else {
            // The stored milliseconds are scaled to microseconds before subtracting. Validated at
            // 1,000 ms and read at 5,000,000 us gives an age of 4,000,000 us, four seconds, and
            // the whole hours for the log are 0.
            const qint64 ageUs = Clock::nowUs() - qint64(*validatedAt) * 1000;
            const qint64 hours = ageUs / (3600LL * 1'000'000);
            // A negative age means that the clock now stands before the recorded time. It is
            // refused like an expired one, otherwise setting the clock back would extend the
            // trust.
            if (ageUs < 0 || ageUs > kOfflineTrustUs) {
                console(QStringLiteral("Offline trust expired (%1h), re-auth required").arg(hours));
                clear = true;
            } else {
                console(QStringLiteral("Within offline trust window (%1h/72h)").arg(hours));
                trusted = true;
            }
        }
    } catch (const std::exception& e) {
        console("Offline trust check failed: " + errorText(e));
        // An unreadable store proves nothing about the session: it is not trusted now, but this
        // method does not remove it either.
        co_return false;
    }
    if (clear)
        co_await endSession(SessionEnd::refused);
    co_return trusted;
}

// ---- device registration ------------------------------------------------------------------------

QCoro::Task<void> AuthGate::registerDeviceAfterLogin()
{
    // Carries an error out of the handler, since reporting it needs a co_await.
    std::optional<QString> unexpected;
    // The registration belongs to the session that started it: an answer that comes back after a sign-out
    // registers nothing for the account that left.
    const SessionScope::Ticket session = cache().ticket();
    try {
        trace().mark(QStringLiteral("device.register.resolve_user.start"));
        // An id the device manager already holds saves a request. Otherwise it comes from the
        // account: the uuid when there is one, else the email.
        QString userId = devices().userId().value_or(QString());
        if (userId.isEmpty()) {
            try {
                QCoro::Task<UserInfo> fetch = m_services.fetchUserInfo();
                const std::optional<UserInfo> info = co_await clock().within(std::move(fetch), kUserInfoLimitMs);
                if (!info)
                    throw TimeoutError(QStringLiteral("user.info timed out"));
                userId = info->uuid ? *info->uuid : info->email;
            } catch (const std::exception& e) {
                // Not fatal here: the id stays empty, and the test further down ends the
                // registration.
                console("Failed to get user info for device registration: " + errorText(e));
            }
        }
        // Asked after the fetch because the session may have ended while it was suspended, and
        // before the request that would bind this device to the account.
        if (!cache().holds(session)) {
            console(QStringLiteral("Session ended before the device registration; not registered"));
            co_return;
        }
        if (userId.isEmpty()) {
            console(QStringLiteral("No userId available for device registration"));
            trace().mark(QStringLiteral("device.register.no_user"));
            co_return;
        }
        trace().mark(QStringLiteral("device.register.request.start"));
        QCoro::Task<DeviceRegistrationInfo> registration = devices().registerDevice(userId);
        const std::optional<DeviceRegistrationInfo> outcome =
            co_await clock().within(std::move(registration), kDeviceRegisterLimitMs);
        if (!outcome) {
            console(QStringLiteral("Device registration timeout"));
            trace().mark(QStringLiteral("device.register.timeout"));
        } else if (outcome->success) {
            console(QStringLiteral("Device registered successfully"));
            trace().mark(QStringLiteral("device.register.request.ready"));
        } else if (outcome->errorType == DeviceRegisterError::limitExceeded) {
            console("Device limit exceeded: " + outcome->message);
            trace().mark(QStringLiteral("device.register.limit_exceeded"), outcome->message);
        } else {
            console("Device registration failed: " + outcome->message);
            trace().mark(QStringLiteral("device.register.failed"), outcome->message);
        }
    } catch (const std::exception& e) {
        unexpected = errorText(e);
    }
    if (unexpected) {
        console("Device registration error: " + *unexpected);
        co_await trace().reportFailure(QStringLiteral("Device registration failed after startup was released"),
                                       QStringLiteral("startup_device_register_failure"), *unexpected, std::nullopt);
    }
}

// ---- sign-in, logout, kick, reload --------------------------------------------------------------

QCoro::Task<bool> AuthGate::onLoginSuccess()
{
    // One session at a time: a hand-over that finds one running or being taken is turned down where it
    // would act, whichever way it came (a second tap, a QR completion, a link).
    if (signInTaken() || m_ending) {
        // The caller gets false and must not announce a sign-in; the running session is left as it
        // is.
        console(QStringLiteral("Sign-in handed over again; ignored"));
        co_return false;
    }
    // Covers the awaits below, during which another hand-over can arrive. It is lowered on both
    // the normal and the exception path, because a flag left up would outlast this sign-in.
    m_signInRunning = true;
    BreadcrumbRecorder::instance().userAction(QStringLiteral("login_success"));
    bool shown = false;
    try {
        // The backend has just accepted the account: that is an online verification, and the offline trust
        // of the next start counts from it (a deploy right after a sign-in must not sign the user out).
        co_await recordOnlineValidation();
        // Both caches are emptied before the shell appears, so it does not open with what the
        // previous account left in them.
        if (m_services.clearSubscriptionCache)
            co_await m_services.clearSubscriptionCache();
        if (m_services.clearRoutingRulesCache)
            co_await m_services.clearRoutingRulesCache();
        if (m_mounted) {
            if (m_state.kicked) {
                // The notice about the last kick belongs to the session that was lost and goes
                // away with the new one.
                m_state.kicked = false;
                Q_EMIT stateChanged();
            }
            // A token link still waiting for the user's answer has nothing left to sign in.
            closeConfirmation(QStringLiteral("tokenLogin"));
            // Only the session flag changes; whether a check is running is not this method's
            // business.
            setFlags(std::nullopt, true);
            shown = true;
        }
    } catch (...) {
        // Lowered before the exception goes on to the caller, which turns it into a failed
        // sign-in.
        m_signInRunning = false;
        throw;
    }
    m_signInRunning = false;
    if (shown)
        runDetached(registerDeviceAfterLogin(), QStringLiteral("Device registration"));
    co_return shown;
}

QCoro::Task<void> AuthGate::logout() { co_await endSession(SessionEnd::signOut); }

QCoro::Task<bool> AuthGate::endSession(SessionEnd reason)
{
    // An end while one runs joins it: a quit during a sign-out's end waits for the same tunnel's end.
    if (m_ending) {
        // A copy is kept because runEnd resets m_ending while this coroutine may still be waiting.
        // The joining caller's own reason is not used, and it waits for the tunnel only, not for
        // the removals from disk that follow.
        const std::shared_ptr<SharedTask<bool>> running = m_ending;
        const std::shared_ptr<const bool> ended = co_await running->wait();
        co_return *ended;
    }
    const bool ended = co_await runEnd(reason);
    co_return ended;
}

QCoro::Task<bool> AuthGate::runEnd(SessionEnd reason)
{
    // Indexed by the value of SessionEnd, so the entries must stay in the order of that enum and a
    // new reason needs an entry here.
    static const char* const kBreadcrumbs[] = {"logout", "device_kicked", "session_refused", "quit"};
    const char* crumb = kBreadcrumbs[int(reason)];
    // Only a sign-out is something the user did; the other reasons are recorded as changes of
    // state.
    if (reason == SessionEnd::signOut)
        BreadcrumbRecorder::instance().userAction(QString::fromLatin1(crumb));
    else
        BreadcrumbRecorder::instance().state(QString::fromLatin1(crumb));

    // 1. Nothing more reaches the shell's controls.
    if (m_services.stopInput)
        m_services.stopInput();
    // 2. The session's scope ends (nothing of it is cached, joined or shown from now on) and its token
    // leaves memory before anything is awaited; the heartbeat stops with it.
    cache().clear();
    // Memory forgets the token here, yet the backend still has to be told about it at the very
    // end, so the returned copy is passed along.
    const std::optional<QString> token = config().forgetSessionInMemory();
    std::optional<QCoro::Task<void>> devicesOut;
    // The call starts the device sign-out now, and its completion is awaited in
    // removeEndedSession. A quit leaves this empty, which also skips the removals, so the stored
    // session is there for the next start.
    if (reason != SessionEnd::quit)
        devicesOut.emplace(devices().onLogout());
    // A confirmation that needs the session goes with it.
    closeConfirmation(QStringLiteral("desktopConfirm"));

    // 3. The tunnel, through the connection control. Joined by any end that comes meanwhile.
    auto connection = [](std::function<QCoro::Task<bool>()> end) -> QCoro::Task<bool> {
        // No connection control means no tunnel to stop, which counts as ended. An exception
        // counts as not ended, but the session's end continues in both cases.
        if (!end)
            co_return true;
        try {
            const bool stopped = co_await end();
            co_return stopped;
        } catch (const std::exception& e) {
            console("The connection did not end with the session: " + errorText(e));
        }
        co_return false;
    };
    const std::shared_ptr<SharedTask<bool>> ending = SharedTask<bool>::start(connection(m_services.endConnection));
    // There is no co_await in this method before this point, so another end cannot slip in between
    // the first steps and the moment it can join.
    m_ending = ending;
    // The gate may be destroyed while the tunnel is stopping. From the await until the test of
    // this pointer, only local variables may be used.
    const QPointer<AuthGate> self(this);
    const std::shared_ptr<const bool> endedShared = co_await ending->wait();
    const bool ended = *endedShared;
    if (!self)
        co_return ended;
    if (!ended)
        console(QStringLiteral("The connection did not end with the session"));

    // 4. The view.
    if (reason != SessionEnd::quit && m_mounted) {
        // onDeviceKicked has usually set the flag already and asked for the message. The test
        // keeps the message from being requested a second time.
        if (reason == SessionEnd::kicked && !m_state.kicked) {
            m_state.kicked = true;
            m_toastKickOnNextFrame = true;
        }
        // Permits setFlags to lower the session flag, and only for this one switch.
        m_endSwitchingView = true;
        // Either branch emits stateChanged, so a changed kick notice is picked up even if the
        // sign-in view was already showing.
        if (m_state.isAuthenticated)
            setFlags(std::nullopt, false);
        else
            Q_EMIT stateChanged();
        m_endSwitchingView = false;
    }
    // Cleared only after the view has switched, so whoever reacts to the switch still sees an end
    // in progress. The comparison keeps this end from clearing one that is not its own.
    if (m_ending == ending)
        m_ending.reset();

    // 5. Behind the view: what is removed from the disk and told to the backend.
    if (devicesOut)
        co_await removeEndedSession(reason, token, std::move(*devicesOut));
    co_return ended;
}

// Works through removals that can each fail without stopping the next. After each await it tests
// that the gate still exists, and before each removal that no new sign-in has come.
QCoro::Task<void> AuthGate::removeEndedSession(SessionEnd reason, std::optional<QString> token,
                                               QCoro::Task<void> devicesOut)
{
    const QPointer<AuthGate> self(this);
    std::optional<QString> failed;
    try {
        // The outcome of the device sign-out is only logged; a backend that cannot be reached must
        // not keep the local session on the disk.
        co_await std::move(devicesOut);
    } catch (const std::exception& e) {
        failed = errorText(e);
    }
    if (failed)
        console("Device unregister failed during logout: " + *failed);
    if (!self)
        co_return;
    // A sign-in that came in meanwhile has stored a session of its own: the removals of the ended one stop
    // here rather than take the new one with them.
    auto newSession = [this] { return signInTaken(); };
    bool removed = true;
    // After a refusal this step is skipped, so the remembered password and the refresh credential
    // stay for the next sign-in; only the session store is cleared below.
    if (!newSession() && reason != SessionEnd::refused) {
        // The token, the remembered password and the refresh credential.
        removed = co_await api().removeLocalSession();
        if (!self)
            co_return;
    }
    if (!newSession()) {
        failed.reset();
        try {
            co_await config().clearAuthData();
        } catch (const std::exception& e) {
            failed = errorText(e);
        }
        if (!self)
            co_return;
        if (failed) {
            console("Session store not cleared on disk: " + *failed);
            // One failed removal is enough for the whole to count as unfinished, even if the first
            // step succeeded.
            removed = false;
        }
    }
    // A read-only folder keeps what it holds, and the words for it are not those of a full disk.
    bool readOnly = false;
    if (!removed) {
        // The next start-up check finds this mark, repeats the removals and does not look for the
        // session.
        PendingSignOut::mark();
        readOnly = SecureStorageWriteError::causeIn(api().storeFolder()) == SecureStorageWriteError::Cause::readOnly;
    }
    if (!newSession()) {
        // runEnd cleared this at the beginning; it is repeated for whatever was cached during the
        // awaits since.
        cache().clear();
        if (m_services.clearSubscriptionCache) {
            failed.reset();
            try {
                co_await m_services.clearSubscriptionCache();
            } catch (const std::exception& e) {
                failed = errorText(e);
            }
            if (failed)
                console("Subscription cache not cleared on logout: " + *failed);
            if (!self)
                co_return;
        }
    }
    // Shown only over the sign-in view. With a new shell or a splash up, a warning about the
    // previous session would be out of place.
    if (m_mounted && !removed && !m_state.isAuthenticated && !m_state.isChecking)
        toast(QStringLiteral("warning"), readOnly ? qtTrId("signOutNotSavedReadOnly") : qtTrId("signOutNotSaved"));
    // Last, since it may wait for every backend address in turn: the backend's own sign-out of the session
    // that has already ended here.
    if ((reason == SessionEnd::signOut || reason == SessionEnd::kicked) && token && !token->isEmpty()) {
        failed.reset();
        try {
            co_await api().sendLogout(*token);
        } catch (const std::exception& e) {
            failed = errorText(e);
        }
        if (failed)
            console("Server logout failed, clearing local session: " + *failed);
    }
}

void AuthGate::onDeviceKicked()
{
    console(QStringLiteral("Device kicked, logging out..."));
    // Without a session there is nothing to end, so a late kick after a sign-out shows no message.
    if (!m_mounted || !m_state.isAuthenticated)
        return;
    // Set before the end begins, so the notice does not wait for the tunnel to stop; runEnd then
    // finds the flag up and leaves the message alone.
    m_toastKickOnNextFrame = true;
    m_state.kicked = true;
    Q_EMIT stateChanged();
    runDetached(withoutResult(endSession(SessionEnd::kicked)), QStringLiteral("Logout after kick"));
}

void AuthGate::onSessionRefused(const QString& action, const QString& sessionToken)
{
    // While a check runs, validateSession judges the refusal itself. During an end there is
    // nothing more to do, and a refused logout request concerns a session that is already over.
    if (!m_mounted || m_state.isChecking || !m_state.isAuthenticated || m_ending
        || action == QLatin1String("auth.logout"))
        return;
    // Only the running session's refusal ends it: an answer to the previous account, arriving after a new
    // sign-in, leaves the new one alone.
    const std::optional<QString> held = config().sessionInMemory();
    // With token B in memory, a refusal of token A is ignored. With no token in memory the
    // comparison cannot be made, and the refusal is taken to be about the running session.
    if (held && !held->isEmpty() && *held != sessionToken)
        return;
    console("The backend refused the session (" + action + "), signing out");
    runDetached(withoutResult(endSession(SessionEnd::refused)), QStringLiteral("Refused session"));
}

QCoro::Task<void> AuthGate::reloadAndRecheck()
{
    // If this throws, neither the splash nor the check follows: the view stays as it was and
    // runDetached logs the error.
    co_await m_services.reloadAirport();
    // Raises checking but leaves the session flag, so checkAuth can tell that a shell was up and
    // end its session properly if the result is negative.
    if (m_mounted)
        setFlags(true, std::nullopt);
    co_await checkAuth();
}

void AuthGate::notifyLoginSuccess()
{
    // The screen that handed over is told the outcome: it stays busy until the view has switched.
    auto run = [](AuthGate* gate) -> QCoro::Task<void> {
        // The gate comes in as a parameter because a captured pointer would be stored in the
        // lambda, which is gone once notifyLoginSuccess returns, while a parameter lives in the
        // coroutine's frame.
        const QPointer<AuthGate> self(gate);
        bool shown = false;
        try {
            shown = co_await gate->onLoginSuccess();
        } catch (...) {
            if (self)
                Q_EMIT self->signInEnded(false);
            // Passed on after the screen has been told, so that guardDetached logs the reason.
            throw;
        }
        if (self)
            Q_EMIT self->signInEnded(shown);
    };
    runDetached(run(this), QStringLiteral("Sign-in"));
}
void AuthGate::requestLogout()
{
    if (!m_state.isAuthenticated || m_ending)
        return;  // one end at a time; the running one signs out already
    runDetached(logout(), QStringLiteral("Logout"));
}
void AuthGate::requestReload() { runDetached(reloadAndRecheck(), QStringLiteral("Reload")); }
void AuthGate::submitQuickLoginLink(const QString& link)
{
    // The false marks a link submitted within the client, which signs in without the question
    // asked for one from outside.
    runDetached(handleQuickLoginLink(link, false), QStringLiteral("Quick login link"));
}

// ---- deep links ---------------------------------------------------------------------------------

QCoro::Task<void> AuthGate::handleIncomingLink(QString link)
{
    if (!m_state.isChecking) {
        co_await handleQuickLoginLink(link);
        co_return;
    }
    // Only the latest link is kept: if A and then B arrive during the check, B alone is handled.
    m_state.pendingLink = link;
}

QString AuthGate::confirmationKind() const { return m_confirmation ? m_confirmation->kind : QString(); }
QString AuthGate::confirmationTitle() const { return m_confirmation ? m_confirmation->title : QString(); }
QString AuthGate::confirmationText() const { return m_confirmation ? m_confirmation->text : QString(); }
QString AuthGate::confirmationCancelText() const { return QString::fromUtf8("取消"); }
QString AuthGate::confirmationConfirmText() const { return QString::fromUtf8("确认"); }

void AuthGate::answerConfirmation(bool confirmed)
{
    // Makes a second answer harmless, such as a tap on a question that has just been closed.
    if (!m_confirmation)
        return;
    // Keeps the question alive after the gate lets go of it. The answer is written first, the
    // gate's pointer is cleared next and the latch is set last, so the resumed coroutine reads a
    // final answer and finds room for a question of its own.
    const std::shared_ptr<Confirmation> pending = m_confirmation;
    pending->confirmed = confirmed;
    m_confirmation.reset();
    Q_EMIT confirmationChanged();
    pending->answered.set();
}

void AuthGate::closeConfirmation(const QString& kind)
{
    // Closes only a question of the given kind, so the end of a session leaves an open token login
    // question standing.
    if (m_confirmation && m_confirmation->kind == kind)
        answerConfirmation(false);
}

QCoro::Task<bool> AuthGate::askConfirmation(QString kind, QString title, QString text)
{
    auto pending = std::make_shared<Confirmation>();
    pending->kind = std::move(kind);
    pending->title = std::move(title);
    pending->text = std::move(text);
    // There is room for one question at a time. An older one is answered with no, so its coroutine
    // does not wait for ever.
    if (m_confirmation)
        answerConfirmation(false);
    m_confirmation = pending;
    Q_EMIT confirmationChanged();
    // A listener may answer while confirmationChanged is being emitted. The latch's signal has
    // then already fired, and waiting for it would never end.
    if (!pending->answered.isSet())
        co_await qCoro(&pending->answered, &AwaitLatch::fired);
    co_return pending->confirmed;
}

QCoro::Task<void> AuthGate::handleQuickLoginLink(QString link, bool fromOutside)
{
    // A link that arrives while another is in progress, including during its question, is dropped
    // and not queued. The last link that succeeded is not acted on twice in a row, and anything
    // that is not a quick login link is ignored.
    if (m_state.linkBusy || (m_state.lastHandledLink && *m_state.lastHandledLink == link) ||
        !QuickLoginLink::isQuickLoginLink(QuickLoginLink::toUri(link)))
        co_return;
    m_state.linkBusy = true;
    std::optional<QString> errorToast;
    try {
        const QuickLoginLink parsed = QuickLoginLink::parse(link);
        if (parsed.kind == QuickLoginKind::tokenLogin) {
            // Asked before the question, so a signed-in user is not asked about a login that could
            // not take place.
            if (signInTaken()) {
                if (m_mounted)
                    toast(QStringLiteral("error"), QString::fromUtf8("当前已登录，请先退出当前账号后再使用扫码登录"));
            } else {
                // Any web page can fire such a link at a signed-out client: a link from outside the client
                // does nothing before the user agrees to sign in with it.
                bool confirmed = true;
                if (fromOutside) {
                    const QString kind = QStringLiteral("tokenLogin");
                    const QString title = QString::fromUtf8("确认扫码登录");
                    const QString text = QString::fromUtf8("收到一个来自客户端外部的登录链接，是否使用它登录？如果这不是你本人的操作，请取消。");
                    confirmed = co_await askConfirmation(kind, title, text);
                }
                // Asked again where it acts: a sign-in may have been handed over while the user read the
                // question, and a second session must not replace it.
                if (confirmed && m_mounted && signInTaken()) {
                    toast(QStringLiteral("error"), QString::fromUtf8("当前已登录，请先退出当前账号后再使用扫码登录"));
                } else if (confirmed && m_mounted) {
                    const QuickLoginResult result = co_await m_quickLogin->tokenLogin(link);
                    // Recorded as soon as the backend has accepted the link, even if the hand-over
                    // below is turned down. A link that fails is not recorded and may be tried
                    // again.
                    m_state.lastHandledLink = link;
                    const bool shown = co_await onLoginSuccess();
                    // False means that no shell was opened by this sign-in, so success is not
                    // announced.
                    if (shown && m_mounted) {
                        const QString email = result.email.trimmed();
                        toast(QStringLiteral("success"), email.isEmpty() ? QString::fromUtf8("登录成功")
                                                                         : QString::fromUtf8("登录成功：") + email);
                    }
                }
            }
        } else if (!m_state.isAuthenticated || m_ending) {
            if (m_mounted)
                toast(QStringLiteral("error"), QString::fromUtf8("请先登录手机端账号后再确认桌面登录"));
        } else {
            // Names the desktop from the parts that are not blank: "Windows" and "Office" give
            // "Windows · Office", one part alone appears without the separator, and with neither
            // the question is put in general words.
            QStringList parts;
            if (!parsed.platform.trimmed().isEmpty())
                parts << parsed.platform.trimmed();
            if (!parsed.name.trimmed().isEmpty())
                parts << parsed.name.trimmed();
            const QString label = parts.join(QString::fromUtf8(" · "));
            const QString text = label.isEmpty()
                                     ? QString::fromUtf8("是否允许当前已登录账号在桌面端完成登录？")
                                     : QString::fromUtf8("是否允许当前已登录账号在 ") + label + QString::fromUtf8(" 上完成登录？");
            const QString kind = QStringLiteral("desktopConfirm");
            const QString title = QString::fromUtf8("确认桌面端登录");
            const bool confirmed = co_await askConfirmation(kind, title, text);
            // The confirmation speaks for the session that was asked: not for one that ended meanwhile.
            if (confirmed && m_mounted && m_state.isAuthenticated && !m_ending) {
                co_await m_quickLogin->confirmDesktop(link);
                // Recorded only after the confirmation went through, so a refused or failed one
                // can be asked again with the same link.
                m_state.lastHandledLink = link;
                if (m_mounted)
                    toast(QStringLiteral("success"), QString::fromUtf8("桌面端登录已确认"));
            }
        }
    } catch (const QuickLoginException& e) {
        // These texts are shown to the user as they are. The two specific handlers must stand
        // before the general one, which would otherwise replace their messages with the generic
        // text.
        errorToast = e.message();
    } catch (const StateError& e) {
        // The panel's own airport check speaks to the user directly.
        errorToast = e.message();
    } catch (const std::exception& e) {
        // Not a backend answer (a transport or program failure): its raw text is for the debug log only.
        Log::info(kTag, "Quick login failed: " + errorText(e));
        errorToast = kGenericLoginFailure;
    }
    if (errorToast && m_mounted)
        toast(QStringLiteral("error"), *errorToast);
    // Reached after the failures caught above as well; if it stayed up, every later link would be
    // ignored.
    m_state.linkBusy = false;
}
