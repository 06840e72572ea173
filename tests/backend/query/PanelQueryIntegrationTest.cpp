/*
 * Runs the real query stack, from key exchange to decrypted reply, against a panel process started
 * with python3, and checks what the caller gets. The suite starts one process and waits for its
 * port and CA files; each test then resets the panel, trusts its certificate and builds fresh
 * stores and services. Tests script the panel over plumbing(), run PanelApi calls to their end
 * with runTask(), and read the panel's counters or last query to prove what was sent. The process,
 * the shared ApiConfig state, the TLS context slot and the time scale outlive a single test, so
 * they are reset or restored around it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include "../http/HttpTestPeers.h"
#include "QueryTestSupport.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "backend/query/QueryErrors.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/ServiceSlot.h"

namespace {

const QString kDemoEmail = QStringLiteral("demo@vabrix.test");
const QString kDemoPassword = QStringLiteral("demo-password-1");

// The query stack over the own HTTP transport against the local panel (HTTPS, one process per suite).
class PanelQueryTest : public ::testing::Test {
protected:
    // If the files do not appear within 20 s this returns with s_port still 0, and the assertion
    // in SetUp() then fails every test of the suite.
    static void SetUpTestSuite()
    {
        s_state = new QTemporaryDir();
        s_panel = new QProcess();
        // Only standard error is forwarded, so a panel that cannot start leaves its reason in the
        // test log.
        s_panel->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        s_panel->start("python3", {sourceDir() + "/tests/peers/panel/panel.py", "--state-dir", s_state->path()});
        const QString portFile = s_state->path() + "/port";
        if (!waitUntil([&] { return QFile::exists(portFile) && QFile::exists(s_state->path() + "/ca.pem"); },
                       std::chrono::seconds(20)))
            return;
        // A file can exist before its content is written, so the panel gets a moment to finish the
        // port number before it is read.
        spinFor(std::chrono::milliseconds(50));
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly))
            s_port = QString::fromLatin1(f.readAll()).trimmed().toInt();
    }
    static void TearDownTestSuite()
    {
        if (s_panel) {
            // The process has to be gone before s_state is deleted, because that removes the
            // directory it works in.
            s_panel->kill();
            s_panel->waitForFinished(5000);
        }
        delete s_panel;
        delete s_state;
        s_panel = nullptr;
        s_state = nullptr;
        // The provider still trusts this panel's CA; dropping it keeps that trust out of suites
        // that run later in the same process.
        ServiceSlot<SecureSocketContextProvider>::reset();
    }

    void SetUp() override
    {
        ASSERT_GT(s_port, 0) << "the local panel did not start";
        ServiceSlot<SecureSocketContextProvider>::reset();
        SecureSocketContextProvider::instance().setExtraTrustedCertificates(
            QSslCertificate::fromPath(s_state->path() + "/ca.pem", QSsl::Pem));
        ApiConfig::resetSharedState();
        fx.setPrimary(panelUrl());
        fx.write("device_id", "dev-panel-1");
        // The shared pair spares each test the generation of its own RSA key.
        keys.setKeyPairForTesting(sharedTestKeyPair());
        keys.setCurrentBase(panelUrl());
        // With a no-op here, nothing the airport service triggers through the invalidator can drop
        // the key whose exchanges the tests count.
        airport.setKeyInvalidator([] {});
        // The panel process is shared, so faults and counters of the previous test must go. Exact
        // expectations, such as a key_register count of 1, start from this point.
        control(Json{{"reset", true}});
    }
    void TearDown() override
    {
        // Background work of the middleware manager has to end while the fixture's members exist
        // and before the shared state is cleared.
        runTask(middleware.settle());
        ApiConfig::resetSharedState();
        spinFor(std::chrono::milliseconds(200));
    }

    // A dead candidate costs the whole connect limit (the transport keeps trying a refused loopback port).
    static RhttpClient::Options shortConnect()
    {
        RhttpClient::Options options;
        options.connectTimeoutMs = 1'500;
        return options;
    }

    static QString panelUrl() { return QStringLiteral("https://127.0.0.1:%1").arg(s_port); }

    // The panel's own control and inspection routes go through Qt's HTTP client, so the test's plumbing does
    // not depend on the transport under test.
    QByteArray plumbing(const QString& path, const std::optional<Json>& body)
    {
        // The panel's certificate is accepted through its own CA: setCaCertificates() replaces the
        // default list, so this request trusts nothing else.
        QNetworkRequest request(QUrl(panelUrl() + path));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(s_state->path() + "/ca.pem", QSsl::Pem));
        request.setSslConfiguration(tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        // A body makes it a POST and no body a GET, which is how control() and state() share this
        // method.
        QNetworkReply* reply = body ? m_qnam.post(request, json::toBytes(*body)) : m_qnam.get(request);
        waitUntil([reply] { return reply->isFinished(); }, std::chrono::seconds(10));
        const QByteArray bytes = reply->readAll();
        // A reply that never got a status reads as 0, so a refused or unanswered request fails
        // here with its path.
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200) << path.toStdString();
        reply->deleteLater();
        return bytes;
    }
    void control(const Json& change) { plumbing("/__control", change); }
    Json state() { return json::parse(plumbing("/__state", std::nullopt)).value_or(Json()); }

    // Every call fetches a new snapshot, so tests read a counter before and after an action and
    // compare the difference. A name the panel has not counted reads as 0.
    int counter(const char* name) { return state()["counters"].value(name, 0); }

    // Without a key, the login brings the key exchange with it, which is why tests may read
    // keys.keyInfo() right after this helper.
    void signIn()
    {
        const Json user = runTask(api.login(kDemoEmail, kDemoPassword));
        ASSERT_EQ(user.value("email", ""), kDemoEmail.toStdString());
    }

    static QTemporaryDir* s_state;
    static QProcess* s_panel;
    static int s_port;

    // The order of these members matters. Each service takes pointers to ones declared above it,
    // and destruction runs backwards, so a service goes before what it points to.
    QNetworkAccessManager m_qnam;
    ProviderFixture fx;
    NameResolver resolver;
    RhttpClient http{shortConnect(), &resolver};
    AirportService airport{&fx.storage(), &fx.cache(), &http};
    MiddlewareManager middleware{&fx.storage(), &http};
    KeyManager keys{&fx.storage(), &middleware, &airport, KeyManager::posterFor(http)};
    EncryptedHttpClient transport{&keys, &fx.storage(), &middleware, &airport, KeyManager::posterFor(http)};
    QTemporaryDir plainDir;
    // The path is taken from plainDir in the initializer, so the directory must be declared first.
    PreferencesStore plainPrefs{plainDir.filePath("plain.json")};
    ApiConfig config{&fx.storage(), &plainPrefs};
    V2QueryClient client{&transport, &config};
    PanelApi api{PanelApi::Services{&client, &config, &fx.cache(), &keys, &fx.storage(), &airport}};
};

QTemporaryDir* PanelQueryTest::s_state = nullptr;
QProcess* PanelQueryTest::s_panel = nullptr;
int PanelQueryTest::s_port = 0;

}  // namespace

// Follows one session from the first exchange to an error reply. The key_register count must still
// be 1 after the subscription, so the sign-in and both reads reuse the key that
// ensureInitialized() obtained.
TEST_F(PanelQueryTest, KeyExchangeLoginUserInfoAndSubscriptionEndToEnd)
{
    runTask(transport.ensureInitialized(true));
    ASSERT_TRUE(keys.keyInfo());
    EXPECT_EQ(keys.keyInfo()->source, KeySource::remote);
    const Json known = state()["keys"];
    // Compared with the panel's own list, because an id held by the client alone would not prove
    // that the exchange succeeded on both sides.
    EXPECT_NE(std::find(known.begin(), known.end(), Json(keys.keyInfo()->keyId.toStdString())), known.end());
    EXPECT_TRUE(fx.read("security_refresh_credential"));

    signIn();
    const auto session = runTask(config.getV2SessionToken());
    ASSERT_TRUE(session);
    EXPECT_TRUE(fx.cache().hasCapability("qr_login"));

    const Json info = runTask(api.userInfo());
    EXPECT_EQ(info.value("email", ""), kDemoEmail.toStdString());
    const SharedJson reply = runTask(api.userSub());
    const Json& sub = *reply;
    EXPECT_EQ(sub.value("plan_name", ""), "Demo Monthly");
    // "raw" is the subscription's own text (base64 share links by default), not a download address.
    const QByteArray links = QByteArray::fromBase64(QByteArray::fromStdString(sub.value("raw", "")));
    EXPECT_TRUE(links.startsWith("trojan://")) << links.toStdString();

    const Json last = state()["last_query"];
    EXPECT_EQ(last["a"], "user.sub");
    // The token sent with user.sub must be the one the login stored in config, not merely some
    // session.
    EXPECT_EQ(last["s"], session->toStdString());
    EXPECT_EQ(counter("key_register"), 1);

    try {
        runTask(api.login(kDemoEmail, "wrong"));
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.code(), 4001);
        // The bare text shows that the error came inside the encrypted reply; an outer 4001 would
        // carry the prefix "Invalid parameters: ".
        EXPECT_EQ(e.message(), QString::fromUtf8("邮箱或密码错误"));
    }
}

TEST_F(PanelQueryTest, ALargeSubscriptionReplyIsOpenedOffTheInterfaceThread)
{
    QThread* const interfaceThread = QThread::currentThread();
    // Both counters are atomic because the observer runs on whichever thread opened the reply.
    std::atomic<int> opened{0};
    std::atomic<int> onInterfaceThread{0};
    EncryptedHttpClient::setReplyOpenedObserver([&] {
        ++opened;
        if (QThread::currentThread() == interfaceThread)
            ++onInterfaceThread;
    });
    // The observer is static and refers to locals of this test, so it must be removed even if a
    // call throws. Declared after the counters, this object is destroyed before them.
    struct Reset {
        ~Reset() { EncryptedHttpClient::setReplyOpenedObserver({}); }
    } reset;
    constexpr int kNodes = 5'000;
    control(Json{{"sub_nodes", kNodes}});
    signIn();
    const SharedJson reply = runTask(api.userSub());
    const Json& sub = *reply;
    const QByteArray links = QByteArray::fromBase64(QByteArray::fromStdString(sub.value("raw", "")));
    // Each node is one line with a newline at its end, so 5,000 nodes give exactly 5,000 newlines.
    EXPECT_EQ(links.count('\n'), kNodes);
    EXPECT_TRUE(links.startsWith("vless://")) << links.left(80).toStdString();
    EXPECT_GE(opened.load(), 2);  // the sign-in's reply and the subscription's
    // This covers the small sign-in reply as well: no size is opened on the interface thread.
    EXPECT_EQ(onInterfaceThread.load(), 0);
}

TEST_F(PanelQueryTest, AQueryWaitsItsWholeAttemptLimitScaledOnce)
{
    // Signing in at normal speed keeps the key exchange and the login out of the shortened limits.
    signIn();
    // Time runs ten times faster: the 20 s a query waits for its answer are 2 s, and this one comes after 0.5 s.
    const double scale = Timing::scale();
    struct Restore {
        double scale;
        ~Restore() { Timing::setScale(scale); }
    } restore{scale};
    Timing::setScale(scale * 0.1);
    // The stall is real time in the panel. Starting from a scale of 1, one scaling leaves 20 s ×
    // 0.1 = 2 s and the 500 ms fit; scaling twice would leave 0.2 s and the query would give up
    // too early.
    control(Json{{"stall_actions", Json{{"user.info", 500}}}});
    EXPECT_EQ(runTask(api.userInfo()).value("email", ""), kDemoEmail.toStdString());
    EXPECT_EQ(counter("answered_after_stall:user.info"), 1) << "the query was not sent";
}

TEST_F(PanelQueryTest, FailsOverAcrossADeadAndA503Candidate)
{
    TestHttpServer unavailable([](TestPeer& peer, const ServedRequest&) {
        peer.send(TestHttpServer::reply(503, R"({"message":"maintenance"})"));
    });
    ASSERT_TRUE(unavailable.isListening());
    const ClosedPort deadPort;
    ASSERT_TRUE(deadPort.held());
    const QString dead = deadPort.url();
    // The trailing slash is cut off so that the text equals the candidate and the base URL in the
    // log lines.
    const QString busy = unavailable.url("/").chopped(1);
    fx.setPrimary(dead, busy + "," + panelUrl());
    EXPECT_EQ(transport.middlewareCandidates(), (QStringList{dead, busy, panelUrl()}));

    signIn();
    EXPECT_EQ(unavailable.requests().size(), 1);
    // The sign-in also needs a key exchange, yet this server sees the query alone, because SetUp()
    // pointed the key manager at the panel itself.
    EXPECT_EQ(unavailable.requests().first().target, "/api/v2/query");
    EXPECT_EQ(fx.logged("Retryable middleware transport error from " + dead), 1);
    EXPECT_EQ(fx.logged("Retryable middleware status 503 from " + busy), 1);
    EXPECT_EQ(runTask(api.userInfo()).value("email", ""), kDemoEmail.toStdString());
}

TEST_F(PanelQueryTest, AKeyTheBackendForgotIsRenewedOnceAndTheQuerySucceeds)
{
    signIn();
    const QString before = keys.keyInfo()->keyId;
    const int exchanges = counter("key_register");
    // One query is answered as if its key were unknown. The client has to exchange once, for
    // example from a count of 1 to 2, and send the same query again under the new key id.
    control(Json{{"key_expired_once", true}});
    EXPECT_EQ(runTask(api.userInfo()).value("email", ""), kDemoEmail.toStdString());
    EXPECT_EQ(counter("key_register"), exchanges + 1);
    EXPECT_NE(keys.keyInfo()->keyId, before);
}

TEST_F(PanelQueryTest, ASignInWhileEveryKeyExchangeIsRateLimitedEndsAfterOneExchangeAndItsRetries)
{
    // The back-off (5, 15 and 45 s, each plus up to half again) runs five times faster here; every request
    // limit too, so not faster still: a loaded machine must still answer within them.
    const double previous = Timing::scale();
    // This sets the scale outright instead of multiplying the previous one. The waits become 1, 3
    // and 9 s, or up to 1.5, 4.5 and 13.5 s, so the test waits between 13 and 19.5 s in all.
    Timing::setScale(0.2);
    struct Restore {
        double scale;
        ~Restore() { Timing::setScale(scale); }
    } restore{previous};
    // Set before any sign-in, so the login below is the call that needs a key and finds none.
    control(Json{{"status", Json{{"key_register", 429}}}});
    const int exchanges = counter("key_register");
    const int queries = counter("query");

    try {
        runTask(api.login(kDemoEmail, kDemoPassword));
        ADD_FAILURE() << "the sign-in succeeded without a key the panel knows";
    } catch (const KeyExchangeRateLimitedError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Key exchange rate limited after 3 retries"));
    }
    // One exchange with its three retries: not a second one for the reply, nor a third for a renewal.
    EXPECT_EQ(counter("key_register") - exchanges, 1 + KeyManager::kRetries);
    EXPECT_EQ(counter("query") - queries, 0);
    // Each retry is announced once; the last 429 ends the exchange without announcing another.
    EXPECT_EQ(fx.logged("Key exchange rate limited (429), retrying in"), KeyManager::kRetries);
}

TEST_F(PanelQueryTest, TamperedUnsignedStaleAndMissignedRepliesAreHandled)
{
    signIn();
    control(Json{{"tamper", true}});
    EXPECT_THROW(runTask(api.userInfo()), GcmAuthenticationError);
    // Changes add to what the panel already has, so each step clears the previous fault with null
    // in the same request that sets the next one.
    control(Json{{"tamper", nullptr}, {"bad_signature", true}});
    try {
        runTask(api.userInfo());
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.message(), QString::fromUtf8("响应签名验证失败"));
    }
    control(Json{{"bad_signature", nullptr}, {"expired_timestamp", true}});
    try {
        runTask(api.userInfo());
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.message(), QString::fromUtf8("响应已过期，拒绝接受"));
    }
    control(Json{{"expired_timestamp", nullptr}, {"unsigned", true}});
    // A reply without a signature is accepted; the check applies to a signature that is there.
    EXPECT_EQ(runTask(api.userInfo()).value("email", ""), kDemoEmail.toStdString());
}

TEST_F(PanelQueryTest, DeviceCodesInBothFormsReachTheCallerAsDeviceErrors)
{
    signIn();
    const Json params{{"page", 1}, {"page_size", 1000}};
    // The outer code stands in the plain wrapper, the inner one in the decrypted reply. Both paths
    // must end in the same exception, so each code is tried in both places.
    control(Json{{"outer_code", {{"device.list", 3001}}}});
    EXPECT_THROW(runTask(api.deviceList(params)), DeviceLimitException);
    control(Json{{"outer_code", nullptr}, {"inner_code", {{"device.list", 3001}}}});
    EXPECT_THROW(runTask(api.deviceList(params)), DeviceLimitException);
    control(Json{{"inner_code", {{"device.list", 3002}}}});
    EXPECT_THROW(runTask(api.deviceList(params)), DeviceKickedException);
    control(Json{{"inner_code", nullptr}, {"outer_code", {{"device.list", 3002}}}});
    EXPECT_THROW(runTask(api.deviceList(params)), DeviceKickedException);
}
