/*
 * Exercises the traffic side of the daemon client: parsing snapshots, turning them into rates per
 * tag, signing requests, starting or adopting a daemon, and streaming with a fallback from socket
 * to polling. FakeBinding plays the daemon's start and port calls and points the client at small
 * loopback servers. Those servers share the client's event loop, so a test must wait through
 * runTask or waitUntil and never block. Log capture and the time scale are global, and guard
 * objects reset them. The last tests use the core library named by OZM_STANDIN_FULL_PATH and are
 * compiled only when it is defined.
 */
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "common/BuildPaths.h"
#include "common/TestSupport.h"
#include "engine/CoredBinding.h"
#include "engine/CoredClient.h"
#include "engine/CoredTrafficRate.h"
#include "engine/NativeLibrary.h"
#include "engine/OzmCore.h"
#include "engine/TrafficStream.h"
#include "foundation/AppPaths.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "subscription/ProxyConfig.h"
#include "subscription/ServerNode.h"

namespace {
// Captures the log for one test, starting from an empty buffer. Capture is global, so two of these
// must not overlap: the inner one would clear the outer one's lines and switch capture off early.
struct LogCapture {
    LogCapture()
    {
        Log::setCapture(true);
        Log::clearCaptured();
    }
    ~LogCapture() { Log::setCapture(false); }
    // Gives the index of the first captured line at or after `from` that contains the text, or -1.
    // A result of 0 or more therefore means "was logged", and a negative one "was not".
    static int indexOf(const QString& text, int from = 0)
    {
        const QStringList lines = Log::captured();
        for (int i = from; i < lines.size(); ++i)
            if (lines[i].contains(text))
                return i;
        return -1;
    }
};

// Scales the program's time limits and puts the previous factor back, so guards can nest. The
// fetch limit is 150 ms at 0.05 and 300 ms at 0.1, which makes it 3 s unscaled.
struct ScaledTime {
    explicit ScaledTime(double factor) : m_previous(Timing::scale()) { Timing::setScale(factor); }
    ~ScaledTime() { Timing::setScale(m_previous); }
    double m_previous;
};

// A daemon binding the test controls.
class FakeBinding : public CoredBinding {
public:
    bool supported = true;
    // The port reported before any start call; a real port here plays a daemon that is already
    // running.
    int portBeforeStart = -1;
    int portAfterFailedStart = -1;
    // Both what coredStart returns and, if not negative, the port reported while running. Tests
    // set it to their own server's port; a negative value is a failed start.
    int startResult = 0;
    int starts = 0;
    int stops = 0;
    bool running = false;
    bool hasEmbeddedCored() override { return true; }
    std::optional<Json> queryCapabilities() override { return Json{{"cored", {{"embedded_supported", supported}}}}; }
    // While running, the answer is startResult. Otherwise it depends on whether a start was ever
    // tried, so the port can change across a failed start, which is how a lost race is played.
    // After a stop it is portAfterFailedStart as well.
    int coredListeningPort() override { return running ? startResult : (starts ? portAfterFailedStart : portBeforeStart); }
    int coredStart() override
    {
        ++starts;
        running = startResult >= 0;
        return startResult;
    }
    int coredStop() override
    {
        ++stops;
        running = false;
        return 0;
    }
    std::optional<QString> lastError() override { return QString("boom"); }
};

// A daemon stand-in on 127.0.0.1 whose HTTP answers are slow on purpose and which refuses WebSockets.
class SlowDaemon {
public:
    explicit SlowDaemon(std::chrono::milliseconds delay) : m_delay(delay)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // A request head may arrive in pieces, so each connection collects its own bytes
                // until the blank line. The lambda's copy of the shared pointer keeps the buffer
                // alive.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    if (!buffer->contains("\r\n\r\n"))
                        return;
                    const QByteArray head = *buffer;
                    buffer->clear();
                    heads.append(head);
                    // Socket attempts are refused at once and their arrival time is noted, so a
                    // test can count them and measure the waits between them. They do not touch
                    // inFlight or served.
                    if (head.contains("/api/v1/traffic/ws")) {
                        socketAttempts.append(m_clock.elapsed());
                        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                        socket->disconnectFromHost();
                        return;
                    }
                    // Counted before the comparison, so two overlapping requests raise maxInFlight
                    // to 2.
                    maxInFlight = std::max(maxInFlight, ++inFlight);
                    // The socket is the timer's context: if the client hangs up first and the
                    // socket is deleted, this never runs and inFlight stays raised. The delay must
                    // therefore stay within the client's fetch limit.
                    QTimer::singleShot(m_delay, socket, [this, socket] {
                        --inFlight;
                        ++served;
                        // Each answer is one second and 1000 upload bytes further on: the first
                        // says 101 and 1000, the second 102 and 2000.
                        const QByteArray body = json::toBytes(Json{{"snapshot_at_unix", 100 + served},
                            {"per_tag", {{"p0", {{"upload_bytes", 1000 * served}, {"download_bytes", 0}}}}}});
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                        socket->disconnectFromHost();
                    });
                });
            }
        });
        m_clock.start();
    }
    int port() const { return m_server.serverPort(); }
    // Stops listening, so new connections are refused; those already accepted can still finish.
    void close() { m_server.close(); }

    // Request heads in order of arrival, socket attempts included.
    QList<QByteArray> heads;
    QList<qint64> socketAttempts;
    int inFlight = 0;
    int maxInFlight = 0;
    int served = 0;

private:
    QTcpServer m_server;
    std::chrono::milliseconds m_delay;
    QElapsedTimer m_clock;
};

TrafficSnapshot snapshotAt(qint64 at, std::map<QString, TagTraffic> perTag)
{
    TrafficSnapshot s;
    s.snapshotAt = at;
    s.perTag = std::move(perTag);
    return s;
}
}  // namespace

TEST(TrafficSnapshot, ReadsTheDaemonsJsonLoosely)
{
    // Fractions are cut (102.9 gives 102, 12.7 gives 12), a missing counter reads as 0, and "bad",
    // whose value is not an object, is dropped, leaving two of three tags.
    const TrafficSnapshot s = TrafficSnapshot::fromText(
        R"({"snapshot_at_unix": 102.9, "total_upload_bytes": 5, "per_tag": {"p0": {"upload_bytes": 12.7}, "bad": 3, "d0": {"download_bytes": 9}}})");
    EXPECT_EQ(s.snapshotAt, 102);
    EXPECT_EQ(s.perTag.size(), 2u);
    EXPECT_EQ(s.perTag.at("p0"), (TagTraffic{12, 0}));
    EXPECT_EQ(s.perTag.at("d0"), (TagTraffic{0, 9}));
    EXPECT_EQ(TrafficSnapshot::fromText("{}").snapshotAt, 0);

    // The tolerance ends here: text that is not JSON, a top level that is not an object, or a
    // total of the wrong type throws FormatError.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"[1]", "TrafficSnapshot expected JSON object, got array"},
        {R"({"total_download_bytes": "7"})", "total_download_bytes expected a number, got string"},
        {"not json", "TrafficSnapshot: not valid JSON"}};
    for (const auto& [text, message] : bad) {
        try {
            TrafficSnapshot::fromText(QString::fromStdString(text));
            ADD_FAILURE() << text;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message().toStdString(), message);
        }
    }
}

TEST(CoredTrafficRate, TurnsConsecutiveSnapshotsIntoRates)
{
    CoredTrafficRate rate(nullptr);
    int changes = 0;
    QObject::connect(&rate, &CoredTrafficRate::ratesChanged, [&] { ++changes; });
    // The first snapshot is only a base: without an earlier one there is no interval, so no rates
    // and no signal.
    rate.onSnapshot(snapshotAt(100, {{"p0", {1000, 800}}, {"gone", {1, 1}}}));
    EXPECT_TRUE(rate.rates().empty());
    // Two seconds later, upload is (5000 - 1000) / 2 = 2000 per second. "new" has no earlier
    // reading and starts at 0; "gone" is absent from this snapshot and loses its rate.
    rate.onSnapshot(snapshotAt(102, {{"p0", {5000, 600}}, {"new", {50, 50}}}));
    EXPECT_EQ(rate.rateFor("p0"), (TagRate{2000, 0}));  // a counter that went down gives 0
    EXPECT_EQ(rate.rateFor("new"), (TagRate{0, 0}));
    EXPECT_FALSE(rate.rateFor("gone"));
    EXPECT_EQ(changes, 1);
    rate.onSnapshot(snapshotAt(102, {{"p0", {9000, 600}}}));  // same second: replaces, rates stay
    EXPECT_EQ(rate.rateFor("p0"), (TagRate{2000, 0}));
    // The base is the snapshot that replaced the earlier one at 102: 9500 - 9000 = 500 and 700 -
    // 600 = 100. Against the replaced one, upload would be 4500.
    rate.onSnapshot(snapshotAt(103, {{"p0", {9500, 700}}}));
    EXPECT_EQ(rate.rateFor("p0"), (TagRate{500, 100}));
}

TEST(CoredClient, SignsRequestsOnlyWithASecret)
{
    // Milliseconds here, whole seconds in the header: the 999 is cut, not rounded up. The fixed
    // time also makes the expected signatures repeatable.
    FakeClock clock(1'765'000'000'999LL);
    FakeBinding binding;
    CoredClient unsigned_(&binding, std::nullopt);
    EXPECT_TRUE(unsigned_.authHeaders(CoredClient::kTrafficPath).isEmpty());
    CoredClient empty(&binding, QString());
    EXPECT_TRUE(empty.authHeaders(CoredClient::kTrafficPath).isEmpty());

    CoredClient client(&binding, QString("s3cret"));
    const auto headers = client.authHeaders(CoredClient::kTrafficPath);
    ASSERT_EQ(headers.size(), 2);
    EXPECT_EQ(headers[0], (QPair<QByteArray, QByteArray>{"X-Cored-Timestamp", "1765000000"}));
    EXPECT_EQ(headers[1], (QPair<QByteArray, QByteArray>{"X-Cored-Auth", "01e68f1359cde1247371247c7446e02881005e075f6edca60bf88f1f4eb89f08"}));
    // Same secret and same second but another path gives another signature, so headers must be
    // made for the path they are sent to.
    EXPECT_EQ(client.authHeaders(CoredClient::kTrafficSocketPath)[1].second,
              QByteArray("da3c3781997c6ebe97366752f4383499c09b62c3975254cde1cbf31a495a4dd4"));

    // On the wire, too.
    SlowDaemon daemon(std::chrono::milliseconds(0));
    binding.startResult = daemon.port();
    // start() returns a failure or nothing, so ASSERT_FALSE means it worked. The second client
    // shares the binding and finds the daemon already running.
    ASSERT_FALSE(client.start());
    ASSERT_FALSE(unsigned_.start());
    runTask(client.fetchTraffic());
    runTask(unsigned_.fetchTraffic());
    ASSERT_EQ(daemon.heads.size(), 2);
    EXPECT_TRUE(daemon.heads[0].contains("X-Cored-Auth: 01e68f13"));
    // Lower-cased first, since the case of header names carries no meaning in HTTP.
    EXPECT_FALSE(daemon.heads[1].toLower().contains("x-cored"));
}

TEST(CoredClient, StartsPicksUpOrReportsTheDaemon)
{
    LogCapture logs;
    FakeBinding existing;
    existing.portBeforeStart = 5555;
    CoredClient a(&existing, std::nullopt);
    EXPECT_FALSE(a.start());
    EXPECT_EQ(existing.starts, 0);
    EXPECT_EQ(a.listeningPort(), 5555);
    EXPECT_GE(LogCapture::indexOf("[CoredClient] picked up existing daemon on 127.0.0.1:5555"), 0);

    // The start fails, but a port is reported afterwards: another daemon got there first, and the
    // client adopts it instead of failing.
    FakeBinding raced;
    raced.startResult = -3;
    raced.portAfterFailedStart = 6666;
    CoredClient b(&raced, std::nullopt);
    EXPECT_FALSE(b.start());
    EXPECT_EQ(b.listeningPort(), 6666);
    EXPECT_GE(LogCapture::indexOf("[CoredClient] start lost race; existing daemon on 127.0.0.1:6666"), 0);

    FakeBinding failing;
    failing.startResult = -3;
    CoredClient c(&failing, std::nullopt);
    const auto failure = c.start();
    // With neither a start nor a port, start() returns the failure with the code and the binding's
    // last error, while trafficUrl(), which needs a port, throws.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->toString(), "CoredFailure(cored daemon not running: coredStart returned -3 (last error: boom))");
    EXPECT_THROW(c.trafficUrl(), CoredFailure);

    FakeBinding unsupported;
    unsupported.supported = false;
    CoredClient d(&unsupported, std::nullopt);
    // startResult is 0 here, so starting would have worked; the failure comes from the capability
    // answer alone.
    EXPECT_EQ(d.start()->kind(), CoredFailure::Kind::capabilityMissing);
}

TEST(CoredClient, FetchFailuresAreHttpErrors)
{
    FakeBinding binding;
    const ClosedPort nothingListens;
    ASSERT_TRUE(nothingListens.held());
    binding.startResult = nothingListens.port();
    CoredClient client(&binding, std::nullopt);
    ASSERT_FALSE(client.start());
    try {
        runTask(client.fetchTraffic());
        FAIL();
    } catch (const CoredFailure& e) {
        EXPECT_EQ(e.kind(), CoredFailure::Kind::httpError);
        // No HTTP answer arrived, so there is no status code to report.
        EXPECT_FALSE(e.code());
        EXPECT_TRUE(e.message().startsWith("socket: ")) << e.toString().toStdString();
    }
}

TEST(CoredClient, TheFetchLimitCoversTheWholeExchangeNotJustSilence)
{
    ScaledTime fast(0.05);  // fetch limit 150 ms
    // Answers at once, then trickles its body a byte at a time, well within any inactivity limit.
    QTcpServer trickler;
    ASSERT_TRUE(trickler.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&trickler, &QTcpServer::newConnection, &trickler, [&trickler] {
        while (QTcpSocket* socket = trickler.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                // At one byte every 20 ms the announced 100000 bytes would take over half an hour,
                // so only a limit on the whole exchange can end this in 150 ms.
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{");
                // A child of the socket, so the dripping ends when the socket is deleted.
                auto* drip = new QTimer(socket);
                QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write(" "); });
                drip->start(20);
            });
        }
    });
    FakeBinding binding;
    binding.startResult = trickler.serverPort();
    CoredClient client(&binding, std::nullopt);
    ASSERT_FALSE(client.start());
    try {
        runTask(client.fetchTraffic());
        FAIL() << "a trickled answer was accepted";
    } catch (const CoredFailure& e) {
        EXPECT_EQ(e.kind(), CoredFailure::Kind::httpError);
        EXPECT_TRUE(e.message().startsWith("timeout: no complete answer within 150 ms")) << e.toString().toStdString();
    }
}

TEST(CoredClient, AnAnswerPastItsCapIsNotReadFurther)
{
    ScaledTime slow(10.0);  // the cap, not the fetch limit, must end the read
    // Without a length the cap can be noticed only by counting what arrives; the other head
    // announces 1 TiB up front. Both must end with the same message.
    const struct {
        const char* name;
        QByteArray head;
    } cases[] = {
        {"endless, no length", "HTTP/1.1 200 OK\r\nContent-Type: application/json"},
        {"announced far over the cap", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1099511627776"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessServer endless(c.head);
        ASSERT_TRUE(endless.listening());
        FakeBinding binding;
        binding.startResult = endless.port();
        CoredClient client(&binding, std::nullopt);
        ASSERT_FALSE(client.start());
        try {
            runTask(client.fetchTraffic());
            FAIL() << "an endless answer was accepted";
        } catch (const CoredFailure& e) {
            EXPECT_EQ(e.kind(), CoredFailure::Kind::httpError);
            EXPECT_EQ(e.message(), QStringLiteral("answer exceeds %1 bytes; not read further").arg(CoredClient::kMaxAnswerBytes));
        }
        // served() counts bytes handed to the server's socket, not bytes the client took, so the
        // slack leaves room for what sits in buffers between them.
        EXPECT_LT(endless.served(), CoredClient::kMaxAnswerBytes + 16 * 1'048'576);
        EXPECT_TRUE(waitUntil([&] { return endless.allClosed(); }));
    }
}

TEST(TrafficStream, BacksOffThenPollsOneRequestAtATimeAndEndsAfterFivePollFailures)
{
    LogCapture logs;
    // Reconnect waits 100..1600 ms, polls every 100 ms, fetch limit 300 ms. Each answer takes longer than
    // a poll interval and stays well inside the fetch limit, also on a loaded machine.
    ScaledTime fast(0.1);
    SlowDaemon daemon(std::chrono::milliseconds(150));
    FakeBinding binding;
    binding.startResult = daemon.port();
    CoredClient client(&binding, std::nullopt);
    // client.start() is not called here: the daemon is brought up through the stream. The signals
    // are connected before the event loop runs again.
    auto stream = client.trafficStream();
    int snapshots = 0;
    bool errored = false;
    bool finished = false;
    QObject::connect(stream.get(), &TrafficStream::snapshot, [&](const TrafficSnapshot&) { ++snapshots; });
    QObject::connect(stream.get(), &TrafficStream::error, [&](const QString&) { errored = true; });
    QObject::connect(stream.get(), &TrafficStream::finished, [&] { finished = true; });

    ASSERT_TRUE(waitUntil([&] { return snapshots >= 4; }, std::chrono::seconds(20)));
    EXPECT_TRUE(stream->isPolling());
    // One first attempt and five reconnects. The count is still six after four polled snapshots,
    // so polling does not retry the socket meanwhile.
    ASSERT_EQ(daemon.socketAttempts.size(), 6);
    const std::vector<qint64> waits = {100, 200, 400, 800, 1600};
    // Only lower bounds are checked, with 10 % tolerance (90 ms for the first wait), because load
    // can make a wait longer but not shorter.
    for (int i = 0; i < 5; ++i)
        EXPECT_GE(daemon.socketAttempts[i + 1] - daemon.socketAttempts[i], waits[size_t(i)] * 9 / 10) << "wait " << i;
    EXPECT_GE(LogCapture::indexOf("[CoredClient] ws permafail after 6 attempts"), 0);
    // Each answer takes longer than the poll interval, yet no two requests are ever open at once.
    EXPECT_EQ(daemon.maxInFlight, 1);

    daemon.close();
    ASSERT_TRUE(waitUntil([&] { return finished; }, std::chrono::seconds(20)));
    EXPECT_TRUE(errored);
    EXPECT_GE(LogCapture::indexOf("[CoredClient] poll failure 5/5: "), 0);
    EXPECT_GE(LogCapture::indexOf("[CoredClient] poll giving up after 5 failures — closing stream"), 0);
}

TEST(CoredTrafficRate, AFailedDaemonStartDisablesItForTheRun)
{
    LogCapture logs;
    FakeBinding binding;
    binding.startResult = -4;
    CoredTrafficRate rate(&binding);
    runTask(rate.start());
    EXPECT_TRUE(rate.isDisabledForRun());
    // Stopping does not lift the ban: the next start() leaves the binding's count at 1.
    runTask(rate.stop());
    runTask(rate.start());
    EXPECT_EQ(binding.starts, 1);
    EXPECT_GE(LogCapture::indexOf("[CoredTrafficRate] cored start failed: "), 0);
}

#ifdef OZM_STANDIN_FULL_PATH

namespace {
QString configDocument(int socksPort, int httpPort)
{
    ServerNode node;
    node.name = "loopback";
    node.address = "127.0.0.1";
    node.port = 9;
    node.protocol = "vmess";
    node.credential = "0a1b2c3d-0000-4000-8000-000000000001";
    node.alterId = "0";
    node.network = "tcp";
    node.security = "auto";
    Json doc = Json::object();
    doc["L"] = {{"lv", "warning"}};
    doc["D"] = ProxyConfig::buildDns(false, RouteMode::global, std::nullopt);
    // buildInbounds takes the HTTP port first and the SOCKS port last, the reverse of this
    // function's own parameters.
    doc["I"] = ProxyConfig::buildInbounds(httpPort, std::nullopt, true, socksPort);
    doc["O"] = ProxyConfig::buildEgressSet(node);
    doc["R"] = ProxyConfig::buildRouting(false, RouteMode::global, std::nullopt);
    doc["P"] = ProxyConfig::buildPolicy();
    return json::toText(doc);
}

// Gives each test an initialized core with a binding over it. Members are destroyed in reverse
// order, so the binding goes before the core, and the core before the folder its library came
// from; keep this order.
class CoredStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        core.setApplicationDir(app.path());
        ASSERT_TRUE(runTask(core.initialize()));
        binding = CoredBinding::over(core);
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp failed, and then there may be no
        // initialized core to stop.
        if (core.isInitialized()) {
            core.coredStop();
            runTask(core.stop());
        }
        // The variable belongs to the whole process; left set, it would make later tests sign
        // their requests.
        qunsetenv(CoredClient::kSecretVariable);
    }
    TempAppRoot root;
    StandinAppFolder app{OZM_STANDIN_FULL_PATH};
    OzmCore core;
    std::unique_ptr<CoredBinding> binding;
};
}  // namespace

TEST_F(CoredStandin, TheDaemonChecksTheSignatureWhenASecretIsSet)
{
    qputenv(CoredClient::kSecretVariable, "test-secret");  // the daemon reads it at its start
    // Without a second argument the client takes its secret from the environment; the explicit
    // nullopt below switches signing off in that same environment.
    CoredClient signedClient(binding.get());
    ASSERT_TRUE(signedClient.hasSecret());
    ASSERT_FALSE(signedClient.start());
    const TrafficSnapshot s = runTask(signedClient.fetchSnapshot());
    EXPECT_GT(s.snapshotAt, 1'600'000'000);

    CoredClient unsignedClient(binding.get(), std::nullopt);
    ASSERT_FALSE(unsignedClient.start());
    try {
        runTask(unsignedClient.fetchTraffic());
        FAIL() << "an unsigned request must be refused";
    } catch (const CoredFailure& e) {
        // A status code shows that the daemon answered and refused, unlike a failed connection,
        // which carries none.
        EXPECT_EQ(e.code(), 401);
    }
}

TEST_F(CoredStandin, RatesArriveOverTheSocketAndByPollingAfterAGracefulClose)
{
    LogCapture logs;
    ASSERT_EQ(core.init(AppPaths::ensure(root.file("core-data"))), 0);
    const auto [socksPort, httpPort] = twoFreeLoopbackPorts();
    ASSERT_EQ(runTask(core.start(configDocument(socksPort, httpPort))), 0);
    LocalHttpServer page(QByteArray(64 * 1024, 'x'));
    const QNetworkProxy viaCore(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(httpPort));

    CoredTrafficRate rate(binding.get());
    runTask(rate.start());
    ASSERT_TRUE(rate.isRunning());
    // A tag can be present with a rate of 0, so a filled map is no proof of traffic.
    const auto positive = [&] {
        for (const auto& [tag, r] : rate.rates())
            if (r.down > 0 || r.up > 0)
                return true;
        return false;
    };
    // Keep traffic flowing until two socket snapshots a second apart see it.
    ASSERT_TRUE(waitUntil([&] {
        // Fetching inside the predicate repeats the traffic on each check. One fetch before the
        // first snapshot would only be part of the base and give no rate.
        fetchThrough(viaCore, page.url());
        return positive();
    }, std::chrono::seconds(15)));
    EXPECT_GE(LogCapture::indexOf("[CoredClient] ws attached"), 0);
    EXPECT_LT(LogCapture::indexOf("polling fallback active"), 0);

    // The daemon stops: its socket closes with 1000 and the stream polls from then on.
    const int daemonPort = core.coredListeningPort();
    core.coredStop();
    ASSERT_TRUE(waitUntil([&] { return LogCapture::indexOf("ws closed gracefully (code=1000)") >= 0; }, std::chrono::seconds(10)));
    // The library's function is called directly because it takes a port, so the daemon returns
    // where the client will poll.
    const auto restart = NativeLibrary::open(app.libraryPath()).function<int (*)(int)>("ozm_cored_start");
    ASSERT_EQ(restart(daemonPort), daemonPort);
    ASSERT_TRUE(waitUntil([&] { return LogCapture::indexOf("polling fallback active (1Hz)") >= 0; }, std::chrono::seconds(5)));
    // "ws attached" is already in the log from the first phase, so the last check looks only at
    // lines from here on.
    const int pollStart = int(Log::captured().size());
    int changes = 0;
    QObject::connect(&rate, &CoredTrafficRate::ratesChanged, [&] { ++changes; });
    ASSERT_TRUE(waitUntil([&] {
        fetchThrough(viaCore, page.url());
        // positive() alone could still hold from the socket's last rates; two further changes show
        // that polled snapshots arrive.
        return changes >= 2 && positive();
    }, std::chrono::seconds(15)));
    EXPECT_LT(LogCapture::indexOf("ws attached", pollStart), 0) << "polling never returns to the socket";
    runTask(rate.stop());
    EXPECT_TRUE(rate.rates().empty());
}

#endif  // OZM_STANDIN_FULL_PATH
