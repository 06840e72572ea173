#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <QCoroTimer>

#include "app/DesktopWindow.h"
#include "app/HttpSetup.h"
#include "app/StartupSequence.h"
#include "backend/http/HttpTestPeers.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "common/TestSupport.h"
#include "foundation/ServiceSlot.h"
#include "subscription/services/PanelPeer.h"
#include "foundation/Errors.h"
#include "foundation/HttpReady.h"
#include "foundation/PreferencesStore.h"

namespace {
// Collects what the start-up callbacks do, in call order. The callbacks from steps() hold a
// pointer to this object, so it must stay in place and outlive each run that uses them.
struct Recorder {
    QStringList events;
    StartupSteps steps(const QString& failing = {})
    {
        StartupSteps s;
        s.installErrorHandlers = [this] { events << "handlers"; };
        auto step = [this, failing](QString name) {
            // The captures live in this closure, not in the coroutine's frame, so the StartupSteps
            // that holds it must stay alive until the task has finished.
            return [this, failing, name]() -> QCoro::Task<void> {
                events << "run:" + name;
                // The run is logged before the throw, so a failing step still leaves its "run:"
                // entry. The exception is kept in the task and comes out where the task is
                // awaited.
                if (name == failing)
                    throw GeneralError(name + " broke");
                co_return;
            };
        };
        s.settingsInit = step("settings");
        s.userSubscriptionInit = step("subs");
        s.initDesktopWindow = step("window");
        s.scheduleHttpOverrides = [this] { events << "http"; };
        s.mark = [this](const QString& m) { events << m; };
        // The strings are taken by value, so the coroutine owns its copies. The log entry puts the
        // code before the message, unlike the parameters.
        s.reportFailure = [this](QString message, QString code, QString error) -> QCoro::Task<void> {
            events << "report:" + code + ":" + message + ":" + error;
            co_return;
        };
        s.console = [this](const QString& line) { events << "console:" + line; };
        return s;
    }
};
}  // namespace

// Each step is awaited before the next one starts: the user subscriptions come before the window, and a
// step that suspends (as the store's key derivation does) holds the window until it is ready.
TEST(StartupSequence, RunsEveryStepInOrderWithTheUserSubscriptionsBeforeTheWindow)
{
    Recorder r;
    StartupSteps steps = r.steps();
    // Replaces the recorded step with one that really suspends. Were it started but not awaited,
    // "run:window" would land before "subs:derived" and the exact comparison below would fail.
    steps.userSubscriptionInit = [&r]() -> QCoro::Task<void> {
        r.events << "run:subs";
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        r.events << "subs:derived";
    };
    runTask(StartupSequence::startupAfterFirstFrame(steps));
    EXPECT_EQ(r.events, (QStringList{"handlers", "startup.error_handlers.ready",
        "settings.init.start", "run:settings", "settings.init.ready",
        "user_subscription.init.start", "run:subs", "subs:derived", "user_subscription.init.ready",
        "desktop_window.init.start", "run:window", "desktop_window.init.ready",
        "http_overrides.init.schedule", "http"}));
}

TEST(StartupSequence, AFailingStepIsReportedAndStartUpGoesOn)
{
    // One row per step that can fail: the texts its failure must produce, and in skipped the ready
    // mark that must then be absent.
    struct Case { const char* failing; const char* code; const char* message; const char* console; const char* skipped; };
    const Case cases[] = {
        {"settings", "startup_settings_init_failure", "SettingsService.init failed", "Settings init error: ", "settings.init.ready"},
        {"subs", "startup_user_subscription_init_failure", "UserSubscriptionService.init failed",
         "User subscription init error: ", "user_subscription.init.ready"},
        {"window", "startup_desktop_window_failure", "Desktop window initialization failed",
         "Desktop window init error: ", "desktop_window.init.ready"},
    };
    for (const Case& c : cases) {
        Recorder r;
        runTask(StartupSequence::startupAfterFirstFrame(r.steps(c.failing)));
        const QString error = QString("Exception: ") + c.failing + " broke";
        const int report = r.events.indexOf(QString("report:") + c.code + ":" + c.message + ":" + error);
        ASSERT_GE(report, 0) << c.failing;
        // value() gives an empty string past the end of the list, so a missing console line fails
        // the comparison instead of reading out of range.
        EXPECT_EQ(r.events.value(report + 1), QString("console:") + c.console + error);  // after the report
        EXPECT_FALSE(r.events.contains(c.skipped));
        EXPECT_EQ(r.events.last(), "http");  // the later steps still ran
    }
}

namespace {
// The error of a plain GET by a platform client made now, with nothing set on the request.
QNetworkReply::NetworkError platformGet(const QString& url)
{
    // A new manager for each call, so no connection opened under an earlier TLS configuration can
    // be reused.
    QNetworkAccessManager nam;
    QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(url)));
    waitUntil([&] { return reply->isFinished(); }, std::chrono::seconds(20));
    // An unfinished reply still reports NoError, which would look like success, so running out of
    // time is turned into an error of its own.
    const QNetworkReply::NetworkError error = reply->isFinished() ? reply->error() : QNetworkReply::TimeoutError;
    delete reply;
    return error;
}
}  // namespace

// Its own suite, so that it runs before anything else in its process has done the set-up.
TEST(HttpOverrides, APlatformClientMadeAfterTheSetUpTrustsTheExtraAuthorityAndStillRefusesAnotherUnknownOne)
{
    // The local panel's certificate is signed by the extra authority (the development CA); the other
    // server's by an authority nobody here trusts.
    PanelPeer& peer = PanelPeer::shared();
    ASSERT_TRUE(peer.isRunning()) << "the local panel did not start";
    TestHttpServer other([](TestPeer& p, const ServedRequest&) { p.send(TestHttpServer::reply(200, "other")); }, true);
    // The default configuration is shared by the whole process. The checks from here on are
    // EXPECTs, so a failed one still reaches the lines that restore it.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    ServiceSlot<SecureSocketContextProvider>::reset();
    SecureSocketContextProvider::instance().setExtraTrustedCertificateFile(peer.caPath());
    const QString health = peer.url() + "/api/v2/health";
    // The baseline: naming the file on the provider does not by itself change what a platform
    // client trusts, so the success further down comes from the set-up.
    EXPECT_EQ(platformGet(health), QNetworkReply::SslHandshakeFailedError);

    // The set-up's body runs once per process, so without these resets an earlier run would turn
    // the call below into a no-op.
    HttpReady::instance().resetForTesting();
    HttpSetup::resetForTesting();
    HttpSetup::setTransportInitializer([]() -> QCoro::Task<void> { co_return; });
    runTask(HttpSetup::installHttpOverrides());
    EXPECT_EQ(platformGet(health), QNetworkReply::NoError);
    EXPECT_EQ(platformGet(other.url("/", "localhost")), QNetworkReply::SslHandshakeFailedError);
    // The refusal came during the handshake, before any HTTP request reached the server.
    EXPECT_TRUE(other.requests().isEmpty());
    // The set-up keeps the on-demand lookup of the system's roots: the context still names none.
    EXPECT_TRUE(QSslConfiguration::defaultConfiguration().caCertificates().isEmpty());

    QSslConfiguration::setDefaultConfiguration(saved);
    ServiceSlot<SecureSocketContextProvider>::reset();
    HttpReady::instance().resetForTesting();
    HttpSetup::resetForTesting();
}

TEST(HttpSetup, CompletesTheReadySignalOnceWithItsOutcome)
{
    HttpReady::instance().resetForTesting();
    HttpSetup::resetForTesting();
    HttpSetup::setTransportInitializer([]() -> QCoro::Task<void> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine: the
        // error then surfaces when the task is awaited, not when the lambda is called.
        throw GeneralError("no transport");
        co_return;
    });
    int completions = 0;
    auto c = QObject::connect(&HttpReady::instance(), &HttpReady::completed, [&] { ++completions; });
    runTask(HttpSetup::installHttpOverrides());
    runTask(HttpSetup::installHttpOverrides());  // the body runs once per process
    // The signal's sender outlives this test while the slot refers to a local counter, so the
    // connection must end here.
    QObject::disconnect(c);
    EXPECT_EQ(completions, 1);
    // A failed transport still completes the signal, with the error's text in the outcome. The
    // ASSERT guards the dereferences below.
    ASSERT_TRUE(HttpReady::instance().outcome());
    EXPECT_FALSE(HttpReady::instance().outcome()->ownTransport);
    EXPECT_EQ(HttpReady::instance().outcome()->error, "Exception: no transport");
    // A wait that starts after completion still gets the stored outcome.
    const auto waited = runTask(HttpReady::instance().wait(std::chrono::milliseconds(10)));
    EXPECT_TRUE(waited && !waited->ownTransport);
    // Replaces the throwing initializer, which would otherwise stay in force for later tests in
    // this process.
    HttpSetup::setTransportInitializer([]() -> QCoro::Task<void> { co_return; });
    HttpReady::instance().resetForTesting();
    HttpSetup::resetForTesting();
}

TEST(DesktopWindow, UsesTheSavedRectangleOnlyWhenItIsWhole)
{
    QTemporaryDir dir;
    PreferencesStore prefs(dir.filePath("p.json"));
    EXPECT_FALSE(DesktopWindow::savedWindowRect(&prefs));
    prefs.setDouble("settings_window_x", 10);
    prefs.setDouble("settings_window_y", 20);
    prefs.setDouble("settings_window_w", 900);
    EXPECT_FALSE(DesktopWindow::savedWindowRect(&prefs));  // three of four
    prefs.setDouble("settings_window_h", 700);
    EXPECT_EQ(DesktopWindow::savedWindowRect(&prefs), QRectF(10, 20, 900, 700));
    // Only the width changes, the other three values stay good. 900 was accepted and 99.5 is not,
    // so the smallest accepted width lies between them.
    prefs.setDouble("settings_window_w", 99.5);
    EXPECT_FALSE(DesktopWindow::savedWindowRect(&prefs));
    prefs.setDouble("settings_window_w", std::numeric_limits<double>::infinity());
    EXPECT_FALSE(DesktopWindow::savedWindowRect(&prefs));
    EXPECT_FALSE(DesktopWindow::savedWindowRect(nullptr));
}

TEST(DesktopWindow, RefusesASavedPositionThatIsNoWholePixel)
{
    QTemporaryDir dir;
    PreferencesStore prefs(dir.filePath("p.json"));
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* key;
        double value;
        bool kept;
    };
    // Negative and fractional positions are kept. Refused are values that are not finite and
    // finite ones far too large for a 32-bit pixel coordinate, such as -3e9 against a minimum of
    // -2147483648.
    const Case cases[] = {
        {"settings_window_x", -1920, true},  // a screen left of the primary one
        {"settings_window_y", 40.5, true},
        {"settings_window_x", nan, false},
        {"settings_window_y", inf, false},
        {"settings_window_x", -inf, false},
        {"settings_window_y", 1e300, false},
        {"settings_window_x", -3e9, false},
        {"settings_window_w", 1e12, false},
        {"settings_window_h", nan, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.value));
        // All four values are written afresh for each row, so a bad value from the row before
        // cannot cause this row's refusal.
        prefs.setDouble("settings_window_x", 10);
        prefs.setDouble("settings_window_y", 20);
        prefs.setDouble("settings_window_w", 900);
        prefs.setDouble("settings_window_h", 700);
        prefs.setDouble(c.key, c.value);
        const std::optional<QRectF> saved = DesktopWindow::savedWindowRect(&prefs);
        // Only the presence of a rectangle is checked here, not how a value such as 40.5 comes
        // back.
        EXPECT_EQ(saved.has_value(), c.kept);
    }
}
