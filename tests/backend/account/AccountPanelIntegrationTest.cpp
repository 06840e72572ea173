/*
 * Drives the account services through the client's own encrypted transport against a panel process
 * started from python3, and checks both ends: what the client believes and what the panel
 * recorded. The fixture builds the whole chain from storage up to the gate anew for each test,
 * while the panel, its port and its state directory are shared by the suite. Tests steer the panel
 * through its control path, run the client's coroutines to completion, then read the panel's call
 * log back. The last test stops the panel for good, so a test added after it would have none to
 * talk to.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>

#include "AccountTestSupport.h"
#include "backend/account/AuthGate.h"
#include "backend/account/EventReportService.h"
#include "backend/account/GateClock.h"
#include "backend/account/StartupTrace.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "foundation/ServiceSlot.h"

namespace {

// Keeps the start-up steps in memory. A failure is kept as one entry, its code behind the prefix
// "failure:", and its coroutine ends without waiting for anything.
class SilentTrace : public StartupTrace {
public:
    void mark(const QString& step, const std::optional<QString>&) override { marks << step; }
    void complete(const QString& step) override { marks << step; }
    QCoro::Task<void> reportFailure(QString, QString code, std::optional<QString>, std::optional<QString>) override
    {
        marks << "failure:" + code;
        co_return;
    }
    QStringList marks;
};

// The account services over the own HTTPS transport against the local panel (one process per suite).
class AccountPanelTest : public ::testing::Test {
protected:
    // Starts the one panel of the suite and waits until it has written both its port and its
    // certificate. If that takes more than 20 seconds the port stays 0, and the first assertion in
    // SetUp then fails each test instead of letting it run against nothing.
    static void SetUpTestSuite()
    {
        s_state = new QTemporaryDir();
        s_panel = new QProcess();
        s_panel->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        s_panel->start("python3", {sourceDir() + "/tests/peers/panel/panel.py", "--state-dir", s_state->path()});
        const QString portFile = s_state->path() + "/port";
        if (!waitUntil([&] { return QFile::exists(portFile) && QFile::exists(s_state->path() + "/ca.pem"); },
                       std::chrono::seconds(20)))
            return;
        // The port file can exist a moment before its number is in it, and an empty read would
        // turn into port 0.
        spinFor(std::chrono::milliseconds(50));
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly))
            s_port = QString::fromLatin1(f.readAll()).trimmed().toInt();
    }
    // The panel is stopped before its state directory is deleted, since it works in that
    // directory. The context provider is reset because it was given this suite's certificate.
    static void TearDownTestSuite()
    {
        stopPanel();
        delete s_state;
        s_state = nullptr;
        ServiceSlot<SecureSocketContextProvider>::reset();
    }
    // Can be called twice: the last test calls it and the suite's teardown calls it again, when
    // the null pointer makes it do nothing. The null pointer also tells SetUp that there is no
    // panel left to reset.
    static void stopPanel()
    {
        if (s_panel) {
            s_panel->kill();
            s_panel->waitForFinished(5000);
        }
        delete s_panel;
        s_panel = nullptr;
    }

    // The heartbeat's seconds last 10 ms here; the transport keeps its own limits.
    AccountPanelTest() { devices.setSecondLengthMs(10); }
    // The order matters, as the gate and a heartbeat under way both use the members destroyed
    // right after this body. The gate's tasks end first, then the heartbeat is stopped, then a
    // request already sent is waited for.
    ~AccountPanelTest() override
    {
        dropGate();
        devices.stopHeartbeat();
        waitUntil([this] { return !devices.isHeartbeatInFlight(); });
    }

    void SetUp() override
    {
        ASSERT_GT(s_port, 0) << "the local panel did not start";
        // Reset first, so that the certificates set on the next line go to the instance the
        // transport will use in this test.
        ServiceSlot<SecureSocketContextProvider>::reset();
        SecureSocketContextProvider::instance().setExtraTrustedCertificates(
            QSslCertificate::fromPath(s_state->path() + "/ca.pem", QSsl::Pem));
        ApiConfig::resetSharedState();
        fx.setPrimary(panelUrl());
        keys.setKeyPairForTesting(sharedTestKeyPair());
        keys.setCurrentBase(panelUrl());
        airport.setKeyInvalidator([] {});
        fingerprint.setConnectionKindsProvider([] { return std::optional<QStringList>(QStringList{"wifi"}); });
        if (s_panel)
            control(Json{{"reset", true}});
        // The security start-up settles the device id before any query (the key exchange names it).
        runTask(devices.getDeviceId());
    }
    void TearDown() override
    {
        // The middleware's work is run to its end before the static configuration is cleared, so
        // that it does not run on into the next test's state.
        runTask(middleware.settle());
        ApiConfig::resetSharedState();
    }

    static RhttpClient::Options shortConnect()
    {
        RhttpClient::Options options;
        options.connectTimeoutMs = 1'500;
        return options;
    }
    static QString panelUrl() { return QStringLiteral("https://127.0.0.1:%1").arg(s_port); }

    // Reaches the panel through Qt's own network classes and not through the transport under test,
    // so steering works whatever state the client is in. A body makes it a POST, none a GET. After
    // 10 seconds without an answer the status reads as 0, which fails the expectation, and
    // whatever arrived is returned.
    QByteArray plumbing(const QString& path, const std::optional<Json>& body)
    {
        QNetworkRequest request(QUrl(panelUrl() + path));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(s_state->path() + "/ca.pem", QSsl::Pem));
        request.setSslConfiguration(tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = body ? m_qnam.post(request, json::toBytes(*body)) : m_qnam.get(request);
        waitUntil([reply] { return reply->isFinished(); }, std::chrono::seconds(10));
        const QByteArray bytes = reply->readAll();
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200) << path.toStdString();
        reply->deleteLater();
        return bytes;
    }
    void control(const Json& change) { plumbing("/__control", change); }
    Json state() { return json::parse(plumbing("/__state", std::nullopt)).value_or(Json()); }
    // Fetches the panel's state anew at each call, so it can be polled. An action not called yet
    // gives an empty array: size() is fine then, but back() needs a call to have been recorded.
    Json calls(const char* action) { return state()["device_calls"].value(action, Json::array()); }

    // A gate whose security start-up is the device manager's part of it, on the event loop's timers.
    void startGate()
    {
        // Needs dropGate() before a second start: a count left over from the previous gate would
        // end the wait at the bottom at once.
        AuthGate::Services s;
        s.securityStartup = [this]() -> QCoro::Task<AuthGate::SecurityOutcome> {
            co_await devices.initialize();
            AuthGate::SecurityOutcome ok;
            ok.success = true;
            co_return ok;
        };
        s.httpReady = []() -> QCoro::Task<void> { co_return; };
        s.trace = &trace;
        s.config = &config;
        s.devices = &devices;
        s.api = &api;
        s.cache = &fx.cache();
        s.preferences = &plainPrefs;
        gate = std::make_unique<AuthGate>(s);
        QObject::connect(gate.get(), &AuthGate::checkFinished, [this] { ++checks; });
        gate->start();
        // No window draws here, so the gate is told of its rendered frames by hand.
        for (int i = 0; i < 3; ++i)
            gate->frameRendered();
        // A failed assertion leaves only this helper, not the test, which is why the tests check
        // the view themselves afterwards.
        ASSERT_TRUE(waitUntil([&] { return checks > 0; }, std::chrono::seconds(30)));
    }
    // Waits for the gate's background tasks before destroying it, because they may still be using
    // it, and clears the count for the next startGate().
    void dropGate()
    {
        if (gate)
            waitUntil([&] { return gate->runningTasks() == 0; }, std::chrono::seconds(30));
        gate.reset();
        checks = 0;
    }

    static QTemporaryDir* s_state;
    static QProcess* s_panel;
    static int s_port;

    QNetworkAccessManager m_qnam;
    // From here on the order of declaration is the order of construction: later members take
    // pointers to earlier ones. The gate comes after all the services it points to, so it is also
    // destroyed before them.
    ProviderFixture fx;
    NameResolver resolver;
    RhttpClient http{shortConnect(), &resolver};
    AirportService airport{&fx.storage(), &fx.cache(), &http};
    MiddlewareManager middleware{&fx.storage(), &http};
    KeyManager keys{&fx.storage(), &middleware, &airport, KeyManager::posterFor(http)};
    EncryptedHttpClient transport{&keys, &fx.storage(), &middleware, &airport, KeyManager::posterFor(http)};
    QTemporaryDir plainDir;
    PreferencesStore plainPrefs{plainDir.filePath("plain.json")};
    ApiConfig config{&fx.storage(), &plainPrefs};
    V2QueryClient client{&transport, &config};
    PanelApi api{PanelApi::Services{&client, &config, &fx.cache(), &keys, &fx.storage(), &airport}};
    FixedDeviceInfo deviceInfo;
    DeviceFingerprint fingerprint{&deviceInfo};
    DeviceManager devices{DeviceManager::Services{&fx.storage(), &api, &fingerprint, &deviceInfo, nullptr, &middleware}};
    SilentTrace trace;
    std::unique_ptr<AuthGate> gate;
    int checks = 0;
};

QTemporaryDir* AccountPanelTest::s_state = nullptr;
QProcess* AccountPanelTest::s_panel = nullptr;
int AccountPanelTest::s_port = 0;

}  // namespace

TEST_F(AccountPanelTest, SignInRegistersTheDeviceAndTheHeartbeatFollowsThePanel)
{
    control(Json{{"next_heartbeat", 10}});
    startGate();
    EXPECT_EQ(gate->view(), "signIn");
    const Json user = runTask(api.login("demo@vabrix.test", "demo-password-1"));
    ASSERT_EQ(user.value("email", ""), "demo@vabrix.test");
    runTask(gate->onLoginSuccess());
    EXPECT_EQ(gate->view(), "shell");
    ASSERT_TRUE(waitUntil([&] { return devices.isRegistered(); }, std::chrono::seconds(30)));

    const Json registration = calls("device.register").back()["params"];
    std::vector<std::string> keys;
    for (auto it = registration.begin(); it != registration.end(); ++it)
        keys.push_back(it.key());
    // The order is compared too. The list is not alphabetical, so this holds only while Json keeps
    // its keys in the order they were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "device_name", "device_type", "user_id", "client_version",
                                              "device_hardware_id", "device_os_version", "device_timezone",
                                              "device_language", "is_emulator", "is_rooted"}));
    EXPECT_EQ(registration["user_id"], "0b6c7e2e-8b4e-4a49-9c3d-2f0e8f6a1c55");  // the account's uuid
    EXPECT_EQ(registration["device_id"], devices.deviceId()->toStdString());

    // 10 s requested, clamped to 30 s: 300 ms at this scale; the ticks keep coming.
    ASSERT_TRUE(waitUntil([&] { return calls("device.heartbeat").size() >= 3; }, std::chrono::seconds(30)));
    EXPECT_EQ(devices.heartbeatIntervalSeconds(), 30);
    const Json beat = calls("device.heartbeat").back();
    EXPECT_EQ(beat["device_header"], devices.deviceId()->toStdString());
    EXPECT_EQ(beat["params"], (Json{{"network_type", "wifi"}}));

    // The account's devices: listed, and one removed.
    const DeviceListResult list = runTask(devices.loadDeviceList());
    ASSERT_TRUE(list.success);
    EXPECT_EQ(list.maxDevices, 3);
    EXPECT_GE(list.devices.size(), 2);
    EXPECT_TRUE(runTask(devices.removeDevice("demo-device-laptop")));
    // The second removal finds the device gone and must report failure without removing another,
    // so the list below is shorter by exactly one.
    EXPECT_FALSE(runTask(devices.removeDevice("demo-device-laptop")));
    EXPECT_EQ(runTask(devices.loadDeviceList()).devices.size(), list.devices.size() - 1);
}

TEST_F(AccountPanelTest, AKickInEitherFormSignsTheUserOut)
{
    for (const char* form : {"inner", "outer"}) {
        SCOPED_TRACE(form);
        // The panel outlives the round, so the first round's kick is lifted before signing in
        // again.
        control(Json{{"kick", nullptr}});
        runTask(api.login("demo@vabrix.test", "demo-password-1"));
        // The panel's log keeps the first round's heartbeats. Comparing with the count taken here
        // shows that the new session sent one of its own.
        const size_t beatsBefore = calls("device.heartbeat").size();
        startGate();
        ASSERT_EQ(gate->view(), "shell");
        // The session's own first heartbeat has been answered: the one sent below is not folded into it.
        ASSERT_TRUE(waitUntil([&] {
            return devices.isRegistered() && calls("device.heartbeat").size() > beatsBefore && !devices.isHeartbeatInFlight();
        }, std::chrono::seconds(30)));
        control(Json{{"kick", {{"device_id", devices.deviceId()->toStdString()}, {"form", form}}}});
        runTask(devices.sendHeartbeat());
        // Checked without waiting: the kick has to be noticed by the time the heartbeat's own task
        // ends.
        EXPECT_TRUE(gate->kicked());
        // The removals run behind the view switch.
        ASSERT_TRUE(waitUntil([&] { return gate->view() == "signIn" && gate->runningTasks() == 0; },
                              std::chrono::seconds(30)));
        EXPECT_FALSE(runTask(config.getV2SessionToken()));
        EXPECT_FALSE(devices.isHeartbeatRunning());
        dropGate();
    }
}

TEST_F(AccountPanelTest, EventsAreBufferedAndFlushedInBatchesOfFifty)
{
    runTask(devices.initialize());
    EventReportService events(&api, &devices);
    // Long enough for the 49 reports below to go in before the timer sends them, short enough to
    // wait for later in the test.
    events.setFlushInterval(std::chrono::milliseconds(3000));
    for (int i = 0; i < 49; ++i)
        runTask(events.report(EventType::certPinningFailed, Json{{"n", i}}, false));
    EXPECT_TRUE(calls("device.events").empty());
    // Events 0 to 48 were only held; number 49 is the fiftieth and sends them all. The batch is
    // looked up without waiting, so the report that fills the buffer must finish only after the
    // panel has it.
    runTask(events.report(EventType::certPinningFailed, Json{{"n", 49}}, false));
    const Json batches = calls("device.events");
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]["params"]["events"].size(), 50u);
    EXPECT_EQ(batches[0]["params"]["device_id"], devices.deviceId()->toStdString());
    EXPECT_EQ(events.bufferSize(), 0);

    // The periodic flush (300 s, shortened to 3 s) sends what is left.
    runTask(events.report(EventType::certPinningFailed, std::nullopt, false));
    ASSERT_TRUE(waitUntil([&] { return calls("device.events").size() == 2; }, std::chrono::seconds(30)));
    // The panel counts the batch as it arrives; the client lets go of its copy once the answer is back.
    EXPECT_TRUE(waitUntil([&] { return events.bufferSize() == 0; }, std::chrono::seconds(30)))
        << events.bufferSize() << " events still held after the flush was answered";
    // With the last argument true the event goes out at once and alone, as "device.event" and not
    // in a "device.events" batch.
    runTask(events.report(EventType::certPinningFailed, Json{{"host", "h"}}, true));
    EXPECT_EQ(calls("device.event").size(), 1u);
}

TEST_F(AccountPanelTest, OfflineStartKeepsARecentSessionAndEndsAnOldOne)
{
    runTask(api.login("demo@vabrix.test", "demo-password-1"));
    startGate();
    ASSERT_EQ(gate->view(), "shell");
    // The offline starts below are judged by the age of this stamp, so it has to exist before the
    // panel goes.
    ASSERT_TRUE(plainPrefs.getInt(AuthGate::kLastValidatedKey));
    dropGate();
    devices.stopHeartbeat();
    waitUntil([this] { return !devices.isHeartbeatInFlight(); });

    stopPanel();  // the backend is gone from here on (the last test of the suite)
    ApiConfig::resetSharedState();
    {
        // 71 hours on, the session is still kept; at 73 hours, in the next block, it is ended, so
        // the limit lies between the two. Each block adds its hours to the clock as it reads
        // outside the other's scope, so they do not add up to 144.
        FakeClock later(Clock::nowMs() + 71LL * 3600 * 1000);
        startGate();
        EXPECT_EQ(gate->view(), "shell");
        EXPECT_TRUE(runTask(config.getV2SessionToken()));
        dropGate();
        devices.stopHeartbeat();
        waitUntil([this] { return !devices.isHeartbeatInFlight(); });
    }
    {
        FakeClock later(Clock::nowMs() + 73LL * 3600 * 1000);
        startGate();
        EXPECT_EQ(gate->view(), "signIn");
        // Showing the sign-in screen is not enough: the stored session token must be gone as well.
        EXPECT_FALSE(runTask(config.getV2SessionToken()));
        dropGate();
    }
}
