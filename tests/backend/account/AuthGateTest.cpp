/*
 * Drives the start-up and session gate through whole scenarios, from splash to sign-in screen or
 * shell, against fake services. The fixture hands the gate callables that count their calls and
 * can be held back by latches, and it records views, toasts and trace marks for the tests to
 * compare. A scenario normally stores a session, starts the gate, lets three frames through and
 * moves a manual clock past the minimum splash time. Gate timeouts run on that clock, while
 * replies and background tasks run on the real event loop, so a test waits for a mark before it
 * advances. The gate must be drained before the services it points to are destroyed.
 */
#include <gtest/gtest.h>

#include <QCoroSignal>
#include <QFile>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "AccountTestSupport.h"
#include "backend/query/PendingSignOut.h"
#include "foundation/AtomicFile.h"
#include "foundation/SecureStorage.h"
#include "foundation/SessionScope.h"
#include "backend/account/AccountErrors.h"
#include "backend/account/CoreApiException.h"
#include "backend/account/AuthGate.h"
#include "backend/account/DeepLinkSource.h"
#include "backend/account/GateClock.h"
#include "backend/account/QuickLoginService.h"
#include "backend/account/StartupTrace.h"
#include "backend/query/QueryErrors.h"
#include "backend/query/V2QueryClient.h"
#include "foundation/AwaitLatch.h"
#include "foundation/DetachedTasks.h"
#include "foundation/CancelledError.h"

namespace {

// Turns every trace call into one flat string, so a test can compare a whole start-up sequence,
// order included, with a plain string list.
class RecordingTrace : public StartupTrace {
public:
    void mark(const QString& step, const std::optional<QString>& detail) override
    {
        // A detail is joined with a bar: step "auth_gate.splash.delay" with detail "900ms" becomes
        // "auth_gate.splash.delay|900ms".
        marks << (detail ? step + "|" + *detail : step);
    }
    void complete(const QString& step) override { completions << step; }
    QCoro::Task<void> reportFailure(QString message, QString code, std::optional<QString> error,
                                    std::optional<QString>) override
    {
        // The error part is appended only when there is one, so a timed-out security start gives
        // just code and message. The fourth argument is not recorded.
        failures << (code + "|" + message + (error ? "|" + *error : QString()));
        co_return;
    }
    // Matches the bare step or the step followed by a bar. A plain prefix test would also take
    // "auth_gate.frame_10" for "auth_gate.frame_1". A caller may pass step and detail together,
    // which then match as the exact string.
    bool marked(const QString& step) const
    {
        for (const QString& m : marks) {
            if (m == step || m.startsWith(step + "|"))
                return true;
        }
        return false;
    }
    QStringList marks, completions, failures;
};

class FakeLinks : public DeepLinkSource {
public:
    // Stays empty in these tests, so links reach the gate through the linkReceived signal or by a
    // direct call.
    std::optional<QString> initial;
    QCoro::Task<std::optional<QString>> initialLink() override { co_return initial; }
};

// A step the test lets finish (or fail) when it wants; unreleased it never finishes.
struct Gate {
    // Shared, because a fake step copies the pointer before it waits. A test can then assign a
    // fresh Gate to the member while an older step still waits on the old latch.
    std::shared_ptr<AwaitLatch> latch = std::make_shared<AwaitLatch>();
    // Thrown by the fake HTTP and user-info steps after the latch opens, so a failure also has to
    // be released with open().
    std::exception_ptr error;
    void open() { latch->set(); }
};

// Takes the latch by value, so the coroutine frame keeps it alive while suspended, whatever
// happens to the Gate it came from.
QCoro::Task<void> passWhenOpen(std::shared_ptr<AwaitLatch> latch)
{
    // A latch opened earlier has already emitted its signal; waiting for it then would hang, so
    // the state is checked first.
    if (!latch->isSet())
        co_await qCoro(latch.get(), &AwaitLatch::fired);
}

const QString kAirport = QStringLiteral("AIRPORT_7B3D90A4E615");
constexpr qint64 kHourMs = 3600LL * 1000;

class AuthGateTest : public ::testing::Test {
protected:
    // Wires the fakes that are the same for every test. They capture the fixture and read its
    // flags when called, so a test can change logoutFails or tokenLoginError at any point.
    AuthGateTest()
    {
        quickLogin.setCalls(
            [this](QString token, QString) -> QCoro::Task<Json> {
                // Recorded before the error is thrown, so a failed attempt still counts as one
                // that reached the service.
                tokenLogins << token;
                if (tokenLoginError)
                    std::rethrow_exception(tokenLoginError);
                // Stores a session as a successful token login would. The distinct value also
                // shows when a link has replaced a session that should have stayed.
                co_await f.config.saveV2SessionToken(QStringLiteral("st_link"));
                Json user = Json::object();
                // The spaces are deliberate input: the success toast is expected to show the
                // address trimmed.
                user["email"] = " link@vabrix.test ";
                co_return user;
            },
            [this](QString sid, QString) -> QCoro::Task<void> {
                confirms << sid;
                co_return;
            },
            []() -> QCoro::Task<void> { co_return; });
        // Any action other than a failing sign-out gets a success reply with a device id, which is
        // enough for device registration to go through.
        f.backend.handler = [this](const QString& action, const Json&) {
            if (action == "auth.logout" && logoutFails)
                return AccountFixture::fail(500, "down");
            return AccountFixture::ok(Json{{"device_id", "x"}});
        };
        Log::setCapture(true);
    }
    ~AuthGateTest() override
    {
        // The gate is drained first because its background registration can start the heartbeat.
        // Stopping the heartbeat before that could leave a new one running.
        dropGate();
        f.devices.stopHeartbeat();
        // The device manager outlives the gate, so its kick callback is emptied before the members
        // go.
        f.devices.setKickedCallback({});
    }

    // Builds a fresh set of callables over the fixture's members for each gate. The pointers stay
    // owned by the fixture, and a test that restarts the gate keeps the same stores, counters and
    // trace.
    AuthGate::Services services()
    {
        AuthGate::Services s;
        s.securityStartup = [this]() -> QCoro::Task<AuthGate::SecurityOutcome> {
            ++securityRuns;
            // Goes down before the wait and up after it, so the sum returns to 0 once no fake step
            // is suspended. dropGate relies on this to know that no coroutine still uses the
            // fixture.
            --held;
            auto latch = security.latch;
            co_await passWhenOpen(latch);
            ++held;
            // The outcome is built after the wait, so securityOk counts as it stands when the
            // latch opens. A failure here is a returned result, not an exception, unlike the HTTP
            // step.
            AuthGate::SecurityOutcome outcome;
            outcome.success = securityOk;
            if (!securityOk)
                outcome.message = QStringLiteral("store failed");
            co_return outcome;
        };
        s.httpReady = [this]() -> QCoro::Task<void> {
            auto latch = http.latch;
            --held;
            co_await passWhenOpen(latch);
            ++held;
            // The error is read from the member after the wait, so it can be set at any time
            // before the step resumes.
            if (http.error)
                std::rethrow_exception(http.error);
        };
        s.releaseFirstFrame = [this] { ++firstFrameReleases; };
        s.clearSubscriptionCache = [this]() -> QCoro::Task<void> {
            ++subscriptionClears;
            co_return;
        };
        s.clearRoutingRulesCache = [this]() -> QCoro::Task<void> {
            ++routingClears;
            co_return;
        };
        s.reloadAirport = [this]() -> QCoro::Task<void> {
            ++airportReloads;
            co_return;
        };
        // Stands for the online verification of the stored session. The uuid it returns is what
        // device registration later sends as user_id.
        s.fetchUserInfo = [this]() -> QCoro::Task<UserInfo> {
            ++userInfoCalls;
            auto latch = userInfo.latch;
            --held;
            co_await passWhenOpen(latch);
            ++held;
            if (userInfo.error)
                std::rethrow_exception(userInfo.error);
            UserInfo info;
            info.email = "demo@vabrix.test";
            info.uuid = "uuid-1";
            co_return info;
        };
        s.recoverSystemProxy = [this]() -> QCoro::Task<void> {
            ++proxyRecoveries;
            // Copies the views published so far, which lets a test prove that the recovery came
            // before either screen was shown.
            viewsAtRecovery = views;
            co_return;
        };
        s.links = &links;
        s.trace = &trace;
        s.clock = &clock;
        s.config = &f.config;
        s.devices = &f.devices;
        s.api = &f.api;
        s.cache = &f.fx.cache();
        s.preferences = &f.plainPrefs;
        s.quickLogin = &quickLogin;
        // Both hooks are copied here, so a test has to set them before it starts the gate; a later
        // assignment does not reach a running gate. Left unset, they are empty functions.
        s.endConnection = endConnection;
        s.stopInput = stopInput;
        return s;
    }

    // Starts the gate with every step open unless the test closed it, and lets three frames through.
    void startGate(bool frames = true)
    {
        security.open();
        http.open();
        userInfo.open();
        startGateAsIs(frames);
    }
    // Leaves the latches as they are, for tests that hold a step back or have prepared an error.
    // With frames set to false the test delivers the frames itself and so decides when the check
    // begins.
    void startGateAsIs(bool frames = true)
    {
        gate = std::make_unique<AuthGate>(services());
        // Connected before start(), so that nothing emitted while starting is missed. The
        // connections end with the gate, but the lists they fill carry over to the next one.
        QObject::connect(gate.get(), &AuthGate::toastRequested, [this](const QString& kind, const QString& text) {
            toasts << kind + ":" + text;
        });
        QObject::connect(gate.get(), &AuthGate::checkFinished, [this] { ++checksFinished; });
        QObject::connect(gate.get(), &AuthGate::stateChanged, [this] { views << gate->view(); });
        gate->start();
        if (frames) {
            // The third frame releases the splash and starts the check; fewer would leave it to
            // the 3 s fallback.
            for (int i = 0; i < 3; ++i)
                gate->frameRendered();
        }
    }
    // Runs the check through its minimum splash time.
    void finishCheck(int checks = 1)
    {
        // A quick check marks the splash delay and then waits on the manual clock, while a slow
        // one finishes without a delay, so either ends this wait. Advancing earlier would shorten
        // the delay under test. The search covers all recorded marks, so tests that start a second
        // gate may clear them first. A failed assertion here returns from this helper only, not
        // from the test.
        ASSERT_TRUE(waitUntil([&] { return checksFinished >= checks || trace.marked("auth_gate.splash.delay"); }));
        clock.advance(AuthGate::kMinimumSplashMs);
        ASSERT_TRUE(waitUntil([&] { return checksFinished >= checks; }));
    }
    // Background work of the gate finishes before it goes.
    void dropGate()
    {
        // Steps the test held back finish, and limits that are still running pass on the manual clock.
        security.open();
        http.open();
        userInfo.open();
        // The condition moves the clock on every poll, so limits pass however many follow one
        // another: a 15 s limit is over after at most 15 polls. It also works with no gate, which
        // lets loops call it before their first start.
        EXPECT_TRUE(waitUntil([&] {
            clock.advance(1000);
            // A step the gate gave up on at its limit runs on as a background task of its own (a device
            // registration past its limit): it ends before the services it uses go with the fixture.
            return held == 0 && (!gate || gate->runningTasks() == 0) && DetachedTasks::running() == 0;
        }));
        gate.reset();
    }
    // Writes the token directly to the configuration, without telling the gate, as if an earlier
    // run had left it there.
    void storeSession() { runTask(f.config.saveV2SessionToken(QStringLiteral("st_stored"))); }
    // Sets the status for every candidate address; with one left out, a request could fall back to
    // it and succeed. The entries stay until statusFor is cleared.
    void everyCandidateAnswers(int status)
    {
        for (const QString& base : f.transport.middlewareCandidates())
            f.backend.statusFor[base] = status;
    }
    // A negative age gives a time in the future: -kHourMs stores now plus one hour, which is how
    // the clock-set-back case is made.
    void validatedAgo(qint64 ms) { f.plainPrefs.setInt("auth_last_validated_at", Clock::nowMs() - ms); }
    bool sessionKept() { return runTask(f.config.getV2SessionToken()).has_value(); }

    // Declared first, so it is built before and destroyed after the members that point into it,
    // such as quickLogin.
    AccountFixture f;
    // Time comes from two places: stored timestamps are compared with Clock::nowMs(), while
    // splash, fallback and step limits follow the manual clock. Advancing the manual one does not
    // age a validation stamp made by validatedAgo.
    FakeClock wallClock;
    ManualGateClock clock;
    RecordingTrace trace;
    FakeLinks links;
    QuickLoginService quickLogin{QuickLoginService::Services{&f.api, &f.keys, &f.airport}};
    std::unique_ptr<AuthGate> gate;
    Gate security, http, userInfo;
    bool securityOk = true;
    bool logoutFails = false;
    std::function<QCoro::Task<bool>()> endConnection;
    std::function<void()> stopInput;
    // Stays set until a test replaces it, so each later token login fails with it too.
    std::exception_ptr tokenLoginError;
    int securityRuns = 0, firstFrameReleases = 0, subscriptionClears = 0, routingClears = 0, airportReloads = 0,
        userInfoCalls = 0, checksFinished = 0, proxyRecoveries = 0;
    QStringList viewsAtRecovery;  // the views published before each system-proxy recovery
    int held = 0;  // fake steps still waiting for their latch (negative while they wait)
    QStringList toasts, tokenLogins, confirms, views;
};

}  // namespace

// The list is compared whole, so an added, missing or reordered mark fails the test. The delay is
// the full 1200 ms because the manual clock has not moved since the start, and no verification
// mark appears because there is no token to verify.
TEST_F(AuthGateTest, WithoutASessionTheStepsRunInOrderAndEndSignedOut)
{
    startGate();
    EXPECT_EQ(gate->view(), "splash");
    finishCheck();
    const QStringList expected = {"auth_gate.init_state", "auth_gate.frame_1", "auth_gate.splash.remove|frames=3",
                                  "auth_gate.check_auth.start", "security.initialize.start",
                                  "security.initialize.success", "http_ready.await", "auth_cache.refresh.start",
                                  "auth_cache.refresh.ready", "auth.mode.standard", "auth.session.absent",
                                  "auth_gate.splash.delay|1200ms"};
    EXPECT_EQ(trace.marks, expected);
    EXPECT_EQ(trace.completions, QStringList{"startup.unauthenticated"});
    EXPECT_EQ(gate->view(), "signIn");
    EXPECT_EQ(userInfoCalls, 0);
    EXPECT_EQ(firstFrameReleases, 1);
    EXPECT_EQ(clock.pendingTimers(), 0);  // the 3 s fallback was cancelled at the third frame
}

// Two frames are not enough, so the splash goes at exactly 3000 ms: still there at 2999, gone one
// later. The third and fourth frames then come too late and must not start a second check.
TEST_F(AuthGateTest, SlowFramesAreReleasedByTheFallbackOnce)
{
    startGate(false);
    gate->frameRendered();
    gate->frameRendered();
    clock.advance(2999);
    EXPECT_FALSE(gate->splashReleased());
    clock.advance(1);
    EXPECT_TRUE(gate->splashReleased());
    EXPECT_TRUE(trace.marked("auth_gate.splash.remove|frames=2"));
    gate->frameRendered();
    gate->frameRendered();
    ASSERT_TRUE(waitUntil([&] { return checksFinished == 1; }));  // 3 s passed: no splash delay
    EXPECT_EQ(trace.marks.count("auth_gate.check_auth.start"), 1);
    EXPECT_EQ(firstFrameReleases, 1);
    EXPECT_EQ(f.fx.logged("[AuthGate] Splash timeout fallback after 3s (frames=2)"), 1);
}

// The minimum counts from the gate's start, not from the third frame: 300 ms have passed, so 1200
// - 300 = 900 remain. At 899 the splash must still stand.
TEST_F(AuthGateTest, AQuickCheckStillKeepsTheSplashFor1200Ms)
{
    startGate(false);
    clock.advance(300);
    for (int i = 0; i < 3; ++i)
        gate->frameRendered();
    ASSERT_TRUE(waitUntil([&] { return trace.marked("auth_gate.splash.delay"); }));
    EXPECT_TRUE(trace.marked("auth_gate.splash.delay|900ms"));
    clock.advance(899);
    // Gives the event loop real time to run, so that a view switch that came too early would be
    // seen here.
    spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(gate->view(), "splash");
    clock.advance(1);
    EXPECT_TRUE(waitUntil([&] { return gate->view() == "signIn"; }));
}

// The security latch stays shut until the fixture is torn down, so only the 20 s limit can move
// the check on. A stuck security start costs time and a report, but the session decision still
// follows.
TEST_F(AuthGateTest, AHangingSecurityStartIsReportedAfter20sAndTheCheckGoesOn)
{
    http.open();
    userInfo.open();
    startGateAsIs();
    ASSERT_TRUE(waitUntil([&] { return trace.marked("security.initialize.start"); }));
    clock.advance(19'999);
    EXPECT_FALSE(trace.marked("http_ready.await"));
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return checksFinished == 1; }));
    EXPECT_EQ(trace.failures, QStringList{"startup_security_init_failure|Security initialization timed out"});
    EXPECT_TRUE(trace.marked("auth.session.absent"));
    EXPECT_FALSE(trace.marked("auth_gate.splash.delay"));  // 20 s passed
}

// Two different soft failures in one run: security returns an unsuccessful outcome and HTTP
// readiness never comes. The HTTP limit is longer than the minimum splash, so passing it finishes
// the check without another advance.
TEST_F(AuthGateTest, AFailedSecurityStartAndAMissingHttpReadyAreLoggedAndPassedOver)
{
    securityOk = false;
    security.open();
    userInfo.open();
    startGateAsIs();
    ASSERT_TRUE(waitUntil([&] { return trace.marked("http_ready.await"); }));
    EXPECT_EQ(trace.failures, QStringList{"startup_security_init_failure|store failed"});
    clock.advance(AuthGate::kHttpReadyLimitMs);
    ASSERT_TRUE(waitUntil([&] { return checksFinished == 1; }));
    EXPECT_EQ(f.fx.logged("[AuthGate] httpReady timed out, proceeding with default client"), 1);
    EXPECT_EQ(gate->view(), "signIn");
}

// Unlike a timeout, an exception from the readiness step breaks off the check. The stored session
// is then not shown, and the sign-in screen appears although the clock never moves, so this path
// does not wait out the minimum splash.
TEST_F(AuthGateTest, AnErrorInsideTheCheckEndsSignedOutWithAReport)
{
    http.error = std::make_exception_ptr(StateError("broken"));
    storeSession();
    security.open();
    http.open();
    startGateAsIs();
    ASSERT_TRUE(waitUntil([&] { return checksFinished == 1; }));
    ASSERT_EQ(trace.failures.size(), 1);
    EXPECT_TRUE(trace.failures[0].startsWith("startup_auth_gate_failure|_checkAuth failed before startup completed|"));
    EXPECT_EQ(gate->view(), "signIn");
    EXPECT_EQ(trace.completions, QStringList{"startup.unauthenticated"});
}

// The shell appears before the device is registered: registration is only scheduled by the check,
// so its result needs a wait of its own. The heartbeat is expected to run once the registration
// has been answered.
TEST_F(AuthGateTest, AVerifiedSessionShowsTheShellAndRegistersTheDevice)
{
    storeSession();
    startGate();
    finishCheck();
    EXPECT_EQ(gate->view(), "shell");
    EXPECT_TRUE(trace.marked("auth.session.verify.done|valid"));
    EXPECT_EQ(trace.completions, QStringList{"startup.authenticated"});
    // Exact equality holds because the wall clock does not move between the gate's write and this
    // read.
    EXPECT_EQ(f.plainPrefs.getInt("auth_last_validated_at"), Clock::nowMs());
    EXPECT_TRUE(trace.marked("device.register.background.schedule"));
    ASSERT_TRUE(waitUntil([&] { return trace.marked("device.register.request.ready"); }));
    EXPECT_EQ(f.lastParams("device.register")["user_id"], "uuid-1");
    EXPECT_TRUE(f.devices.isHeartbeatRunning());
}

TEST_F(AuthGateTest, OfflineTrustWindowAppliesToEveryTransportFailureOnly)
{
    // Two conditions decide together: the failure must mean that the backend could not answer, and
    // the last online validation must lie between 0 and 72 hours back. The bound is inclusive, so
    // 72 h is trusted and 73 h is not. A missing stamp or one in the future gives no trust, and a
    // refusal ends the session even at 1 h.
    const struct {
        const char* name;
        std::function<std::exception_ptr()> error;  // none: the 5 s limit passes
        std::optional<qint64> validatedAgoMs;
        bool signedIn;
    } cases[] = {
        {"refused 71h", [] { return std::make_exception_ptr(RhttpNetworkException("https://x/api", "POST", {"Connection refused", 111}, true)); }, 71 * kHourMs, true},
        {"dns 71h", [] { return std::make_exception_ptr(SocketError("Failed host lookup: 'x'", 7)); }, 71 * kHourMs, true},
        {"tls 71h", [] { return std::make_exception_ptr(TlsError("CERTIFICATE_VERIFY_FAILED")); }, 71 * kHourMs, true},
        {"timeout 72h", {}, 72 * kHourMs, true},
        {"refused 73h", [] { return std::make_exception_ptr(RhttpNetworkException("https://x/api", "POST", {"Connection refused", 111}, true)); }, 73 * kHourMs, false},
        {"timeout never", {}, std::nullopt, false},
        {"dns future", [] { return std::make_exception_ptr(SocketError("Failed host lookup: 'x'", 7)); }, -kHourMs, false},
        {"backend refusal 1h", [] { return std::make_exception_ptr(CoreApiException("invalid session", 2002)); }, kHourMs, false},
        {"malformed 1h", [] { return std::make_exception_ptr(FormatError("'email' must be text")); }, kHourMs, true},
        {"malformed never", [] { return std::make_exception_ptr(FormatError("'email' must be text")); }, std::nullopt, false},
    };
    // Each row needs a clean start: the previous gate drained, its marks gone so that waits do not
    // match old ones, and the old stamp removed so that the "never" rows really have none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dropGate();
        checksFinished = 0;
        trace.marks.clear();
        f.plainPrefs.remove("auth_last_validated_at");
        if (c.validatedAgoMs)
            validatedAgo(*c.validatedAgoMs);
        storeSession();
        // dropGate opened the old latch, so a new closed one is needed. The timeout rows leave it
        // shut, and the verification then hangs until its limit.
        userInfo = Gate{};
        if (c.error) {
            userInfo.error = c.error();
            userInfo.open();
        }
        security.open();
        http.open();
        startGateAsIs();
        if (!c.error) {
            // The limit's timer has to be running before the clock moves; advancing sooner would
            // leave the full 5 s still to pass.
            ASSERT_TRUE(waitUntil([&] { return trace.marked("auth.session.verify.start"); }));
            clock.advance(AuthGate::kUserInfoLimitMs);
        }
        finishCheck();
        EXPECT_EQ(gate->view(), c.signedIn ? "shell" : "signIn");
        EXPECT_EQ(sessionKept(), c.signedIn);
        dropGate();
        f.devices.stopHeartbeat();
    }
}

TEST_F(AuthGateTest, OnlyTheBackendsRefusalEndsTheSessionAndTheRememberedUserGoesWithIt)
{
    // Verified online an hour ago. Only an explicit refusal ends the session; the failures below are what
    // the transport and the query layer raise when the backend cannot answer (a reply cut off part-way, a
    // reset, a time-out, a TLS failure, a front's maintenance page or error status) and keep it.
    const auto api = [](const char* message, int code) {
        return [=] { return std::make_exception_ptr(CoreApiException(message, code)); };
    };
    const auto format = [](const char* message) {
        return [=] { return std::make_exception_ptr(FormatError(QString::fromUtf8(message))); };
    };
    // The validation stamp is one hour old in every row, so the trust window never decides; the
    // kind of failure does. The two expectations differ only in the last row: a request cancelled
    // at quit keeps the session for the next start but does not open the shell. A 401 ends the
    // session while a 403 does not.
    const struct {
        const char* name;
        std::function<std::exception_ptr()> error;  // none: the 5 s limit passes
        bool sessionKept;
        bool signedIn;
    } cases[] = {
        {"backend refusal", api("not logged in", 2002), false, false},
        {"401", api("HTTP 401", 401), false, false},
        {"logged out by the backend", [] { return std::make_exception_ptr(DeviceKickedException("logged out")); }, false, false},
        {"403 of a front", api("HTTP 403", 403), true, true},
        {"malformed record", format("'email' must be text"), true, true},
        {"cut off mid-body", format("HTTP response framing: socket closed after 23/400 bytes"), true, true},
        {"200 maintenance page", format("Response is not a JSON object"), true, true},
        {"404", api("HTTP 404", 404), true, true},
        {"500", api("HTTP 500", 500), true, true},
        {"502", api("HTTP 502", 502), true, true},
        {"503", api("HTTP 503", 503), true, true},
        {"reset", [] { return std::make_exception_ptr(SocketError("Connection reset by peer", 104)); }, true, true},
        {"tls", [] { return std::make_exception_ptr(TlsError("CERTIFICATE_VERIFY_FAILED")); }, true, true},
        {"time-out", {}, true, true},
        {"cancelled at quit", [] { return std::make_exception_ptr(CancelledError("request cancelled at quit")); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dropGate();
        checksFinished = 0;
        trace.marks.clear();
        validatedAgo(kHourMs);
        storeSession();
        // Leaves a user behind, so the row can tell whether clearing the session also removed it.
        runTask(f.devices.saveUserId(QStringLiteral("previous-user")));
        userInfo = Gate{};
        if (c.error) {
            userInfo.error = c.error();
            userInfo.open();
        }
        security.open();
        http.open();
        startGateAsIs();
        if (!c.error) {
            ASSERT_TRUE(waitUntil([&] { return trace.marked("auth.session.verify.start"); }));
            clock.advance(AuthGate::kUserInfoLimitMs);
        }
        finishCheck();
        EXPECT_EQ(gate->view(), c.signedIn ? "shell" : "signIn");
        EXPECT_EQ(sessionKept(), c.sessionKept);
        // A cleared session takes the remembered user with it; a kept one keeps it for the registration.
        if (c.sessionKept)
            EXPECT_TRUE(f.fx.read("user_id"));
        else {
            // Checked both through the device manager and in the store, since removing only one
            // would let the old user come back.
            EXPECT_FALSE(f.devices.userId());
            EXPECT_FALSE(f.fx.read("user_id"));
        }
        dropGate();
        f.devices.stopHeartbeat();
    }
}

// No frame has been delivered when the links arrive, so the check has not begun and both must be
// held. Only the later one leads to a question, and its token is used only after the yes.
TEST_F(AuthGateTest, LinksDuringTheCheckAreReducedToTheLastAndConfirmedBeforeUse)
{
    security.open();
    http.open();
    userInfo.open();
    startGateAsIs(false);
    const QString first = "korvalenx://login?airport=" + kAirport + "&token=qr_first";
    const QString second = "korvalenx://login?airport=" + kAirport + "&token=qr_second";
    Q_EMIT links.linkReceived(first);
    Q_EMIT links.linkReceived(second);
    for (int i = 0; i < 3; ++i)
        gate->frameRendered();
    finishCheck();
    ASSERT_TRUE(waitUntil([&] { return gate->confirmationPending(); }));
    EXPECT_EQ(gate->confirmationKind(), "tokenLogin");
    EXPECT_TRUE(tokenLogins.isEmpty());  // nothing before the user agrees
    gate->answerConfirmation(true);
    ASSERT_TRUE(waitUntil([&] { return gate->view() == "shell"; }));
    EXPECT_EQ(tokenLogins, QStringList{"qr_second"});
    EXPECT_TRUE(waitUntil([&] { return toasts.contains(QString::fromUtf8("success:登录成功：link@vabrix.test")); }));
    EXPECT_EQ(subscriptionClears, 1);
    EXPECT_EQ(routingClears, 1);

    // The same link again is dropped silently; a token link while signed in is refused.
    runTask(gate->handleQuickLoginLink(second));
    // The two links reach different rules. The second was already handled, so it is dropped
    // without a toast; the first was replaced and never handled, so it gets as far as the
    // signed-in test and is refused with a message.
    EXPECT_EQ(tokenLogins.size(), 1);
    runTask(gate->handleQuickLoginLink(first));
    EXPECT_EQ(toasts.last(), QString::fromUtf8("error:当前已登录，请先退出当前账号后再使用扫码登录"));
}

// A link counts as handled only once it has been acted on, so a no must leave it usable. The same
// holds after a failed login: the same link is tried again below and reaches the service each
// time.
TEST_F(AuthGateTest, CancellingAConfirmationDoesNothingAndTheLinkMayComeAgain)
{
    startGate();
    finishCheck();
    const QString link = "korvalenx://login?airport=" + kAirport + "&token=qr_x";
    // The handler runs up to the question before it hands back its task, so the confirmation is
    // already pending here. Running the task to its end before answering would wait forever.
    auto handling = gate->handleQuickLoginLink(link);
    ASSERT_TRUE(gate->confirmationPending());
    gate->answerConfirmation(false);
    runTask(std::move(handling));
    EXPECT_TRUE(tokenLogins.isEmpty());
    EXPECT_FALSE(gate->state().linkBusy);
    auto again = gate->handleQuickLoginLink(link);
    EXPECT_TRUE(gate->confirmationPending());
    gate->answerConfirmation(false);
    runTask(std::move(again));

    // The sign-in screen's own links need no confirmation; failures that are not backend answers show a
    // generic text and leave their raw text to the debug log.
    tokenLoginError = std::make_exception_ptr(TimeoutError("secret-ish detail"));
    runTask(gate->handleQuickLoginLink(link, false));
    EXPECT_EQ(tokenLogins.size(), 1);
    EXPECT_EQ(toasts.last(), QString::fromUtf8("error:登录失败，请稍后重试"));
    EXPECT_FALSE(toasts.last().contains("secret-ish"));
    EXPECT_EQ(f.fx.logged("secret-ish detail"), 1);
    tokenLoginError = std::make_exception_ptr(QuickLoginException(QString::fromUtf8("QR 码已过期，请重新获取"), 2001));
    runTask(gate->handleQuickLoginLink(link, false));
    EXPECT_EQ(toasts.last(), QString::fromUtf8("error:QR 码已过期，请重新获取"));
    // A link of the right form with an empty token is reported as invalid, whereas a link of a
    // foreign scheme is ignored without any toast.
    runTask(gate->handleQuickLoginLink("korvalenx://login?airport=" + kAirport + "&token=", false));
    EXPECT_EQ(toasts.last(), QString::fromUtf8("error:无效的链接"));
    const int shown = toasts.size();
    runTask(gate->handleQuickLoginLink("https://example.invalid/login", false));
    EXPECT_EQ(toasts.size(), shown);
}

// The refusal while signed out must not mark the link as handled, because the very same link is
// expected to work after the sign-in.
TEST_F(AuthGateTest, DesktopConfirmationNeedsASessionAndTheUsersYes)
{
    startGate();
    finishCheck();
    const QString link = "korvalenx://confirm-desktop?airport=" + kAirport + "&sid=s1&name=Office&platform=windows";
    runTask(gate->handleQuickLoginLink(link));
    EXPECT_EQ(toasts.last(), QString::fromUtf8("error:请先登录手机端账号后再确认桌面登录"));

    // Puts the gate into its signed-in state directly; no token is stored first, as the
    // confirmation is answered by a fake call.
    runTask(gate->onLoginSuccess());
    auto handling = gate->handleQuickLoginLink(link);
    ASSERT_TRUE(gate->confirmationPending());
    EXPECT_EQ(gate->confirmationTitle(), QString::fromUtf8("确认桌面端登录"));
    EXPECT_EQ(gate->confirmationText(), QString::fromUtf8("是否允许当前已登录账号在 windows · Office 上完成登录？"));
    gate->answerConfirmation(true);
    runTask(std::move(handling));
    EXPECT_EQ(confirms, QStringList{"s1"});
    EXPECT_EQ(toasts.last(), QString::fromUtf8("success:桌面端登录已确认"));
    runTask(gate->handleQuickLoginLink(link));  // handled once
    EXPECT_EQ(confirms.size(), 1);

    // Without name and platform the question falls back to a general wording. It uses a new sid,
    // since s1 has been confirmed and would be dropped as a repeat.
    auto bare = gate->handleQuickLoginLink("korvalenx://confirm-desktop?airport=" + kAirport + "&sid=s2");
    EXPECT_EQ(gate->confirmationText(), QString::fromUtf8("是否允许当前已登录账号在桌面端完成登录？"));
    gate->answerConfirmation(false);
    runTask(std::move(bare));
    EXPECT_EQ(confirms.size(), 1);
}

TEST_F(AuthGateTest, ASignInIsAnOnlineVerificationForTheNextStartsOfflineTrust)
{
    // Signed in on a client that never verified a session before; the next start finds the backend down.
    f.plainPrefs.remove("auth_last_validated_at");
    startGate();
    finishCheck();
    ASSERT_EQ(gate->view(), "signIn");
    storeSession();
    // Taking the sign-in must write the validation stamp itself; no stored session was verified in
    // this run that could have done it.
    runTask(gate->onLoginSuccess());
    EXPECT_EQ(gate->view(), "shell");
    ASSERT_TRUE(f.plainPrefs.getInt("auth_last_validated_at").has_value());
    EXPECT_LE(Clock::nowMs() - *f.plainPrefs.getInt("auth_last_validated_at"), 60'000);
    dropGate();
    f.devices.stopHeartbeat();

    checksFinished = 0;
    trace.marks.clear();
    // The store and preferences stay while the gate is replaced, which stands for a restart. A 503
    // says nothing about the session, so the stamp from the sign-in is what opens the shell.
    userInfo = Gate{};
    userInfo.error = std::make_exception_ptr(CoreApiException("HTTP 503", 503));
    startGate();
    finishCheck();
    EXPECT_EQ(gate->view(), "shell");
    EXPECT_TRUE(sessionKept());
}

TEST_F(AuthGateTest, ARequestWhileSignedInEndsTheSessionOnlyOnTheBackendsRefusal)
{
    // The query client tells the gate whenever the backend refuses the session a request carried.
    V2QueryClient::setSessionRefusedObserver([this](const QString& action, const QString& token) {
        if (gate)
            gate->onSessionRefused(action, token);
    });
    // A shared_ptr runs its deleter even for a null pointer, so this serves as a scope guard. It
    // removes the observer on every way out, also after a failed assertion, before it could reach
    // a destroyed fixture.
    const std::shared_ptr<void> unwire(nullptr, [](void*) { V2QueryClient::setSessionRefusedObserver({}); });
    storeSession();
    validatedAgo(kHourMs);
    startGate();
    finishCheck();
    ASSERT_EQ(gate->view(), "shell");

    // All rows share one signed-in gate, so the row that ends the session has to come last. The
    // request itself fails each time; only the 401 may change the view.
    const struct {
        const char* name;
        std::function<void()> fault;
        bool ends;
    } cases[] = {
        {"503", [this] { everyCandidateAnswers(503); }, false},
        {"404", [this] { everyCandidateAnswers(404); }, false},
        {"inner 5000", [this] { f.backend.handler = [](const QString&, const Json&) { return AccountFixture::fail(5000, "busy"); }; }, false},
        {"401", [this] { everyCandidateAnswers(401); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.backend.statusFor.clear();
        f.backend.handler = {};
        c.fault();
        EXPECT_ANY_THROW(runTask(f.api.fetchPlanList()));
        // The session is ended by a background task of the gate, so the view is checked only when
        // none is left. For the other rows the wait gives a wrong sign-out the time to show.
        ASSERT_TRUE(waitUntil([&] { return gate->runningTasks() == 0; }));
        EXPECT_EQ(gate->view(), c.ends ? "signIn" : "shell");
        EXPECT_EQ(sessionKept(), !c.ends);
    }
    // The backend's own code for a session it does not know, on a fresh session.
    f.backend.statusFor.clear();
    // The 401 row has removed the session, so a new one is signed in before the refusal by inner
    // code 2002 is tried.
    storeSession();
    runTask(gate->onLoginSuccess());
    ASSERT_EQ(gate->view(), "shell");
    f.backend.handler = [](const QString&, const Json&) { return AccountFixture::fail(2002, "not logged in"); };
    EXPECT_ANY_THROW(runTask(f.api.fetchPlanList()));
    ASSERT_TRUE(waitUntil([&] { return gate->runningTasks() == 0; }));
    EXPECT_EQ(gate->view(), "signIn");
    EXPECT_FALSE(sessionKept());
    f.backend.handler = {};
    f.backend.statusFor.clear();

    // A refusal of a session that is no longer the stored one (an answer to the previous account, arriving
    // after a new sign-in) leaves the new one alone; so does one met while the start-up check decides.
    runTask(f.config.saveV2SessionToken(QStringLiteral("st_new")));
    runTask(gate->onLoginSuccess());
    ASSERT_EQ(gate->view(), "shell");
    // The observer passes on the token the refused request carried. Here it is st_stored while
    // st_new is the current one, so the late answer must be ignored.
    gate->onSessionRefused(QStringLiteral("plan.list"), QStringLiteral("st_stored"));
    ASSERT_TRUE(waitUntil([&] { return gate->runningTasks() == 0; }));
    EXPECT_EQ(gate->view(), "shell");
    EXPECT_TRUE(sessionKept());
    // This time the token is the current one, but the refused action is the sign-out itself, which
    // must not trigger another end of the session.
    gate->onSessionRefused(QStringLiteral("auth.logout"), QStringLiteral("st_new"));
    ASSERT_TRUE(waitUntil([&] { return gate->runningTasks() == 0; }));
    EXPECT_EQ(gate->view(), "shell");
}

TEST_F(AuthGateTest, AKickSignsOutWithAWarningAfterTheNextFrame)
{
    storeSession();
    startGate();
    finishCheck();
    // Lets registration and the first heartbeat settle, so the kick meets a running heartbeat and
    // no reply in flight can disturb the checks below.
    ASSERT_TRUE(waitUntil([&] { return f.devices.isRegistered() && !f.devices.isHeartbeatInFlight(); }));
    f.devices.processKick();
    EXPECT_TRUE(gate->kicked());
    // The kicked state is set at once, but the toast is held until a frame has been rendered.
    EXPECT_FALSE(toasts.contains("warning:" + AuthGate::kickedMessage()));
    gate->frameRendered();
    EXPECT_TRUE(toasts.contains("warning:" + AuthGate::kickedMessage()));
    // The backend is told behind the view switch.
    ASSERT_TRUE(waitUntil([&] { return gate->view() == "signIn" && gate->runningTasks() == 0; }));
    EXPECT_FALSE(sessionKept());
    EXPECT_EQ(f.sent("auth.logout"), 1);
    EXPECT_FALSE(f.devices.isHeartbeatRunning());
    // The device id survives the sign-out; it belongs to the machine and not to the session.
    EXPECT_TRUE(f.fx.read("device_id"));
}

// The backend answers the sign-out with an error, yet everything local must go: token, remembered
// password, refresh credential and capability map. The failure is only logged.
TEST_F(AuthGateTest, LogoutClearsTheLocalSessionWhateverTheBackendSays)
{
    storeSession();
    startGate();
    finishCheck();
    f.fx.write("auth_remembered_password", "pw");
    runTask(f.keys.saveRefreshCredential(QStringLiteral("rc_1")));
    f.fx.cache().setCapabilities(f.fx.cache().ticket(), Json{{"change_pwd", false}});
    logoutFails = true;
    runTask(gate->logout());
    EXPECT_EQ(gate->view(), "signIn");
    EXPECT_FALSE(sessionKept());
    EXPECT_FALSE(f.fx.read("auth_remembered_password"));
    EXPECT_FALSE(runTask(f.keys.loadRefreshCredential()));
    // A capability missing from the map counts as granted. The entry was set to false, so a true
    // here can only come from the map having been cleared.
    EXPECT_TRUE(f.fx.cache().hasCapability("change_pwd"));  // the map is gone
    EXPECT_EQ(f.fx.logged("[AuthGate] Server logout failed, clearing local session"), 1);
    EXPECT_EQ(subscriptionClears, 1);
}

TEST_F(AuthGateTest, SignOutEndsTheConnectionAndTheSessionScopeBeforeItsBackendActions)
{
    storeSession();
    // Taken after the session is stored, this ticket stands for work begun under it. Once the
    // scope has ended it is no longer held, and writes made with it are dropped.
    const SessionScope::Ticket signedIn = SessionScope::instance().ticket();
    bool scopeEndedFirst = false;
    // Starts at -1, so that a hook that never ran is told apart from one that ran before any
    // sign-out was sent, which gives 0.
    int logoutsBefore = -1;
    // Set before startGate, because the gate gets its own copy of the hook. The captures are by
    // reference, so what it sees lands in the test's variables.
    endConnection = [&]() -> QCoro::Task<bool> {
        scopeEndedFirst = !SessionScope::instance().holds(signedIn);
        logoutsBefore = f.sent("auth.logout");
        co_return true;
    };
    startGate();
    finishCheck();
    ASSERT_EQ(gate->view(), "shell");
    f.fx.cache().setCapabilities(f.fx.cache().ticket(), Json{{"change_pwd", false}});
    runTask(gate->logout());
    EXPECT_TRUE(scopeEndedFirst) << "the session's work could still land while the connection ended";
    EXPECT_EQ(logoutsBefore, 0) << "the connection was ended after the backend's sign-out";
    EXPECT_EQ(f.sent("auth.logout"), 1);
    // A write of the ended session lands nowhere.
    f.fx.cache().setCapabilities(signedIn, Json{{"change_pwd", false}});
    EXPECT_TRUE(f.fx.cache().hasCapability("change_pwd"));
    EXPECT_EQ(gate->view(), "signIn");
}

TEST_F(AuthGateTest, EveryEndRunsOneSequenceAndTheReasonDecidesOnlyWhatIsSentAndKept)
{
    // Collects the calls of all hooks in one list, each with the view at that moment, so a single
    // comparison checks the order and the time of the view switch.
    QStringList steps;
    SessionScope::Ticket signedIn;
    stopInput = [&] { steps << "input|" + gate->view(); };
    endConnection = [&]() -> QCoro::Task<bool> {
        // By the time the connection is ended the scope must be over and the token gone from
        // memory, so neither running work nor new requests can use the session.
        const bool scopeEnded = !SessionScope::instance().holds(signedIn);
        const bool tokenGone = ApiConfig::sessionInMemory().value_or(QString()).isEmpty();
        steps << QStringLiteral("connection|%1|scope ended=%2|token in memory=%3")
                     .arg(gate->view())
                     .arg(int(scopeEnded))
                     .arg(int(!tokenGone));
        co_return true;
    };
    f.backend.handler = [&](const QString& action, const Json&) {
        if (action == "auth.logout")
            steps << "auth.logout|" + gate->view();
        return AccountFixture::ok(Json{{"device_id", "x"}});
    };
    // The columns say what may differ between reasons. A refused session needs no sign-out call
    // and keeps the remembered password; a quit keeps everything stored and leaves the shell up,
    // so the next start can resume.
    const struct {
        const char* name;
        SessionEnd reason;
        bool signInShown;
        bool logoutSent;
        bool storedKept;
        bool rememberedKept;
    } rows[] = {
        {"sign-out", SessionEnd::signOut, true, true, false, false},
        {"kick-out", SessionEnd::kicked, true, true, false, false},
        {"refusal", SessionEnd::refused, true, false, false, true},
        {"quit", SessionEnd::quit, false, false, true, true},  // last: the shell stays for it
    };
    bool first = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        storeSession();
        f.fx.write("auth_remembered_password", "pw");
        if (first) {
            // Only the first row goes through the start-up check. The later ones sign in again on
            // the same gate, which also proves that an ended session does not block a new one.
            startGate();
            finishCheck();
            first = false;
        } else {
            ASSERT_TRUE(runTask(gate->onLoginSuccess()));
        }
        ASSERT_EQ(gate->view(), "shell");
        // Background registration from the sign-in has to be over before steps is cleared, so that
        // only the end of the session is recorded.
        ASSERT_TRUE(waitUntil([&] { return gate->runningTasks() == 0; }));
        signedIn = SessionScope::instance().ticket();
        steps.clear();

        EXPECT_TRUE(runTask(gate->endSession(row.reason)));

        QStringList expected = {"input|shell", "connection|shell|scope ended=1|token in memory=0"};
        if (row.logoutSent)
            expected << "auth.logout|signIn";  // the view switched before the backend is asked
        EXPECT_EQ(steps, expected);
        EXPECT_EQ(gate->view(), row.signInShown ? "signIn" : "shell");
        EXPECT_EQ(f.fx.read("auth_v2_session_token").has_value(), row.storedKept);
        EXPECT_EQ(f.fx.read("auth_remembered_password").has_value(), row.rememberedKept);
        // The refusal row follows the kick, so it also checks that the kicked state does not
        // outlive a new sign-in.
        EXPECT_EQ(gate->kicked(), row.reason == SessionEnd::kicked);
    }
}

TEST_F(AuthGateTest, ARefusedSessionOnAFullDiskStillEndsAndSaysSo)
{
    // The replace hook and the pending mark are shared by the whole process. The guard restores
    // them on every exit, and it runs before the fixture's destructor, which then drains the gate
    // with working writes.
    const std::shared_ptr<void> cleanUp(nullptr, [](void*) {
        AtomicFile::setReplaceStepForTest({});
        PendingSignOut::clear();
    });
    V2QueryClient::setSessionRefusedObserver([this](const QString& action, const QString& token) {
        if (gate)
            gate->onSessionRefused(action, token);
    });
    const std::shared_ptr<void> unwire(nullptr, [](void*) { V2QueryClient::setSessionRefusedObserver({}); });
    storeSession();
    validatedAgo(kHourMs);
    startGate();
    finishCheck();
    ASSERT_EQ(gate->view(), "shell");
    // Fetches the key while files can still be replaced; the failure set up next is meant for the
    // sign-out's own writes.
    runTask(f.keys.getMasterKey());
    // Makes every atomic replacement fail from here on, so the removal of the token cannot be
    // saved.
    AtomicFile::setReplaceStepForTest([](const QString&, const QString&) { return false; });
    everyCandidateAnswers(401);
    EXPECT_ANY_THROW(runTask(f.api.fetchPlanList()));
    ASSERT_TRUE(waitUntil([&] { return gate->runningTasks() == 0; }));
    EXPECT_EQ(gate->view(), "signIn") << "the shell stayed open on a refused session";
    // Either no value or an empty one will do: the file may still hold the token, but it must not
    // be handed out any more.
    EXPECT_TRUE(runTask(f.config.getV2SessionToken()).value_or(QString()).isEmpty()) << "the refused token is used";
    EXPECT_TRUE(PendingSignOut::isPending());
    EXPECT_TRUE(toasts.contains("warning:" + qtTrId("signOutNotSaved"))) << toasts.join(" | ").toStdString();
}

// The same sign-out with the store's folder made read-only (bound onto itself read-only, so every write is
// refused by the file system as it would be on a read-only home): the words are the read-only folder's, not a
// full disk's.
TEST_F(AuthGateTest, ASignOutOnAReadOnlyFolderSaysTheFolderIsReadOnly)
{
#ifdef Q_OS_LINUX
    // Mounting needs root, so without it the test is skipped rather than failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a mount of its own (root)";
    const std::shared_ptr<void> cleanUp(nullptr, [](void*) { PendingSignOut::clear(); });
    storeSession();
    startGate();
    finishCheck();
    ASSERT_EQ(gate->view(), "shell");
    runTask(f.keys.getMasterKey());
    const QByteArray folder = QFile::encodeName(f.api.storeFolder());
    // Binding the folder onto itself makes it a mount of its own, so the read-only flag set next
    // applies to this folder and not to the whole file system.
    ASSERT_EQ(::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr), 0);
    // Set up right after the first mount, so the folder is released even if the second one fails.
    // The lazy unmount works while files are still open, and as the later guard it runs before the
    // pending mark is cleared.
    const std::shared_ptr<void> unmount(nullptr, [folder](void*) { ::umount2(folder.constData(), MNT_DETACH); });
    ASSERT_EQ(::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    runTask(gate->logout());
    EXPECT_EQ(gate->view(), "signIn") << "the shell stayed open on an ended session";
    EXPECT_TRUE(toasts.contains("warning:" + qtTrId("signOutNotSavedReadOnly"))) << toasts.join(" | ").toStdString();
    // The two warnings are checked against each other, because a failed write alone does not tell
    // a read-only folder from a full disk.
    EXPECT_FALSE(toasts.contains("warning:" + qtTrId("signOutNotSaved"))) << "a read-only folder was called full";
    EXPECT_TRUE(runTask(f.config.getV2SessionToken()).value_or(QString()).isEmpty()) << "the ended token is used";
#else
    GTEST_SKIP() << "needs Linux mounts";
#endif
}

// Covers the race between an open link question and another sign-in. Whichever way the question is
// closed or answered, the session already being taken must win, and the task waiting on the
// question must still come to an end.
TEST_F(AuthGateTest, ALinkOrASecondSignInIsTurnedDownWhereItWouldActOnceASignInIsTaken)
{
    startGate();
    finishCheck();
    ASSERT_EQ(gate->view(), "signIn");
    // An outside link waits for the user's answer; the user signs in by password meanwhile: the question
    // goes away with nothing signed in by it.
    const QString link = "korvalenx://login?airport=" + kAirport + "&token=qr_late";
    auto waiting = gate->handleIncomingLink(link);
    ASSERT_TRUE(gate->confirmationPending());
    // Stores the token first, as a password sign-in would, and hands over with notifyLoginSuccess
    // below. The fake link login would store st_link instead, so finding st_new at the end shows
    // that it never ran.
    runTask(f.config.saveV2SessionToken(QStringLiteral("st_new")));
    int ends = 0;
    bool shownAtEnd = false;
    QObject::connect(gate.get(), &AuthGate::signInEnded, [&](bool shown) {
        ++ends;
        shownAtEnd = shown;
    });
    gate->notifyLoginSuccess();
    // A yes given while the sign-in is still being taken acts on nothing either.
    gate->answerConfirmation(true);
    runTask(std::move(waiting));
    ASSERT_TRUE(waitUntil([&] { return gate->view() == "shell" && gate->runningTasks() == 0; }));
    EXPECT_TRUE(tokenLogins.isEmpty()) << "the link's session replaced the one being handed over";
    EXPECT_FALSE(gate->confirmationPending());
    EXPECT_EQ(runTask(f.config.getV2SessionToken()), QStringLiteral("st_new"));
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(shownAtEnd);

    // A question still open when a sign-in switches the view is closed by it.
    runTask(gate->logout());
    ASSERT_EQ(gate->view(), "signIn");
    auto open = gate->handleIncomingLink("korvalenx://login?airport=" + kAirport + "&token=qr_other");
    ASSERT_TRUE(gate->confirmationPending());
    runTask(f.config.saveV2SessionToken(QStringLiteral("st_third")));
    // Here the question is left unanswered, so the sign-in itself has to close it and let the
    // waiting task finish.
    EXPECT_TRUE(runTask(gate->onLoginSuccess()));
    EXPECT_FALSE(gate->confirmationPending()) << "the dialog stayed over the shell";
    runTask(std::move(open));
    EXPECT_TRUE(tokenLogins.isEmpty());
    // A second hand-over once signed in is turned down, and the screen that sent it is told so.
    gate->notifyLoginSuccess();
    ASSERT_TRUE(waitUntil([&] { return ends == 2; }));
    EXPECT_FALSE(shownAtEnd);
}

TEST_F(AuthGateTest, ASignOutThatCannotBeSavedStillSignsOutSaysSoAndIsNotUndoneByTheNextStart)
{
    const std::shared_ptr<void> cleanUp(nullptr, [](void*) {
        AtomicFile::setReplaceStepForTest({});
        PendingSignOut::clear();
    });
    storeSession();
    startGate();
    finishCheck();
    ASSERT_EQ(gate->view(), "shell");
    runTask(f.keys.getMasterKey());
    // From here the removal of the token fails on disk. The user is signed out all the same, and a
    // pending mark must carry the unfinished removal to the next start.
    AtomicFile::setReplaceStepForTest([](const QString&, const QString&) { return false; });
    runTask(gate->logout());
    EXPECT_EQ(gate->view(), "signIn") << "the shell stayed open on an ended session";
    EXPECT_TRUE(toasts.contains("warning:" + qtTrId("signOutNotSaved"))) << toasts.join(" | ").toStdString();
    EXPECT_EQ(subscriptionClears, 1);
    EXPECT_TRUE(runTask(f.config.getV2SessionToken()).value_or(QString()).isEmpty());

    // The next start: the stored token is not verified, and the removals are finished.
    AtomicFile::setReplaceStepForTest({});
    dropGate();
    ApiConfig::resetSharedState();
    PendingSignOut::resetForTests();
    // The first start has already verified once, so the count is compared with this value and not
    // with 0.
    const int userInfos = userInfoCalls;
    checksFinished = 0;
    startGate();
    finishCheck();
    EXPECT_EQ(gate->view(), "signIn");
    EXPECT_EQ(userInfoCalls, userInfos) << "the signed-out session was verified again";
    EXPECT_FALSE(PendingSignOut::isPending());
    EXPECT_FALSE(f.fx.read("auth_v2_session_token"));
}

// The first repeat arrives while the sign-in is being taken and the second after the shell is up.
// Both must be dropped, or the caches would be cleared under a running shell and the device
// registered again.
TEST_F(AuthGateTest, ASecondHandOverOfOneSignInIsIgnored)
{
    startGate();
    finishCheck();
    ASSERT_EQ(gate->view(), "signIn");
    runTask(f.config.saveV2SessionToken(QStringLiteral("st_new")));
    gate->notifyLoginSuccess();
    gate->notifyLoginSuccess();
    ASSERT_TRUE(waitUntil([&] { return gate->view() == "shell" && gate->runningTasks() == 0; }));
    gate->notifyLoginSuccess();
    EXPECT_EQ(subscriptionClears, 1) << "the caches were cleared again after the shell started";
    EXPECT_EQ(routingClears, 1);
    EXPECT_EQ(f.sent("device.register"), 1) << "the device was registered twice";
}

// The session is stored behind the gate's back after a signed-out start, so only a real second
// check can find it. The clock stands still during the reload, so the recheck does not wait out
// another 1200 ms.
TEST_F(AuthGateTest, ReloadReturnsToTheSplashAndChecksAgain)
{
    startGate();
    finishCheck();
    storeSession();
    views.clear();
    runTask(gate->reloadAndRecheck());
    EXPECT_EQ(airportReloads, 1);
    EXPECT_EQ(views, (QStringList{"splash", "shell"}));
    EXPECT_EQ(trace.marks.count("auth_gate.check_auth.start"), 2);
    EXPECT_EQ(securityRuns, 2);
    // The second check may find the live tunnel's own proxy record: it is not put back.
    EXPECT_EQ(proxyRecoveries, 1);
}

// Each of the three outcomes of the check must run the recovery exactly once and before it
// publishes a screen, so that nothing in the screen meets a proxy setting left by a dead run.
TEST_F(AuthGateTest, ACrashedRunsSystemProxyIsPutBackBeforeEitherScreenShows)
{
    const struct {
        const char* name;
        bool session;
        const char* view;
    } cases[] = {{"signed out", false, "signIn"}, {"session refused", true, "signIn"}, {"signed in", true, "shell"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dropGate();
        checksFinished = proxyRecoveries = 0;
        views.clear();
        // A value no real run produces, so a failure message shows at once whether the recovery
        // ran at all.
        viewsAtRecovery = {"(not run)"};
        // Every row starts without a session, whatever the previous one left, and stores one only
        // if it asks for it.
        runTask(f.config.clearAuthData());
        if (c.session)
            storeSession();
        userInfo = Gate{};
        if (QLatin1String(c.name) == QLatin1String("session refused"))
            userInfo.error = std::make_exception_ptr(CoreApiException("not logged in", 2002));
        startGate();
        finishCheck();
        EXPECT_EQ(gate->view(), c.view);
        EXPECT_EQ(proxyRecoveries, 1);
        // Only the splash had been published when the recovery ran.
        EXPECT_FALSE(viewsAtRecovery.contains("signIn") || viewsAtRecovery.contains("shell"))
            << viewsAtRecovery.join(",").toStdString();
        dropGate();
        f.devices.stopHeartbeat();
    }
}

// Passing the limit ends only the gate's wait. The request itself runs on and starts the heartbeat
// when its answer comes, but the ready mark is not made because nobody waits for it any more.
TEST_F(AuthGateTest, ARegistrationSlowerThan15sOnlyEndsTheWait)
{
    storeSession();
    f.backend.delayMs = 300;  // real time; the gate's limit runs on the manual clock
    startGate();
    finishCheck();
    // The limit may be passed only once the request is under way, and before the 300 ms reply
    // arrives; otherwise the registration would finish normally.
    ASSERT_TRUE(waitUntil([&] { return trace.marked("device.register.request.start"); }));
    clock.advance(AuthGate::kDeviceRegisterLimitMs);
    ASSERT_TRUE(waitUntil([&] { return trace.marked("device.register.timeout"); }));
    EXPECT_TRUE(waitUntil([&] { return f.devices.isHeartbeatRunning(); }));
    EXPECT_FALSE(trace.marked("device.register.request.ready"));
}
