/*
 * Drives an HTTP client against local test servers and compares three views of an exchange: what
 * the caller's task returned or threw, what the server recorded, and what the pool, the session
 * store or the log holds afterwards. Static functions such as head building, redirect planning and
 * error classification are checked without a socket. The socket tests run in a fixture that resets
 * the process-wide trust and pinning slots before and after each test, since a setting left behind
 * would decide the next test's handshakes. Where a test has both, the server is declared before
 * the client and so outlives it.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "HttpTestPeers.h"
#include "backend/http/CertificatePinning.h"
#include "backend/http/HttpErrors.h"
#include "backend/http/NameResolver.h"
#include "backend/http/RhttpClient.h"
#include "backend/http/SocketReader.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "backend/query/EncryptedHttpClient.h"
#include "common/TestSupport.h"
#include "foundation/CancelledError.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

namespace {

// Rethrows the stored exception so that errorText receives it with its real type, which the text
// begins with. The pointer must not be null, as std::rethrow_exception requires, and an exception
// that does not derive from std::exception passes through to the test.
QString errorTextOf(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return errorText(x);
    }
    return {};
}

// Runs the task to its end and turns a throw into a value, so that a test can look at the text and
// the type of one error. A task that succeeds gives a null pointer and its result is dropped.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T>&& task)
{
    try {
        awaitTask(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Requests one after another, each begun in the continuation of the one before.
QCoro::Task<int> getInTurn(RhttpClient& client, QString url, int count)
{
    // The url parameter is taken by value, so the coroutine's frame keeps its own copy across the
    // suspensions below. The client is only referenced and has to outlive the task.
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        const RhttpResponse r = co_await client.get(url);
        // Counts a reply only when both status and body are right, so a body mixed up between two
        // requests on one connection lowers the sum instead of going unnoticed.
        answered += r.statusCode == 200 && r.body == QLatin1String("ok") ? 1 : 0;
    }
    co_return answered;
}

// Both arguments are copied into the handler, because the server calls it long after the
// temporaries of the calling expression are gone.
TestHttpServer::Handler answerAll(const QByteArray& body = "ok", const QList<QByteArray>& extra = {})
{
    return [body, extra](TestPeer& peer, const ServedRequest&) { peer.send(TestHttpServer::reply(200, body, extra)); };
}

// Gives each socket test a trust context that knows the test authority, pinning without hosts or
// pins, and an empty log capture. A test that needs other settings resets the slot itself and
// builds its client afterwards.
class RhttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset has to come before the certificates are set: they go into the instance that
        // the following call obtains, and a context built by an earlier test would not know them.
        ServiceSlot<SecureSocketContextProvider>::reset();
        SecureSocketContextProvider::instance().setExtraTrustedCertificates({TestTls::shared().ca});
        ServiceSlot<CertificatePinning>::reset();
        // Clearing first keeps lines captured earlier from satisfying, or spoiling, a later check
        // of the log.
        Log::clearCaptured();
        Log::setCapture(true);
    }
    void TearDown() override
    {
        Log::setCapture(false);
        ServiceSlot<SecureSocketContextProvider>::reset();
        ServiceSlot<CertificatePinning>::reset();
        spinFor(std::chrono::milliseconds(5));  // lets sockets scheduled for deletion go
    }
    std::unique_ptr<RhttpClient> makeClient(RhttpClient::Options options = {})
    {
        // The client gets a pointer to the fixture's resolver. The fixture outlives the locals of
        // a test body, so the pointer stays valid for as long as such a client exists, and a test
        // may still add names to the resolver beforehand.
        return std::make_unique<RhttpClient>(options, &m_resolver);
    }
    // Searches the captured lines for a case-sensitive fragment. A test that checks for a second
    // occurrence of the same message must clear the capture in between, or the first one answers
    // for it.
    bool logged(const QString& fragment) const
    {
        for (const QString& line : Log::captured()) {
            if (line.contains(fragment))
                return true;
        }
        return false;
    }

    NameResolver m_resolver;  // no DNS servers: names go to the platform lookup
};

}  // namespace

// A missing body and an empty one differ on the wire: nullopt writes no Content-Length, while a
// null QString is still a body and writes a length of 0. The method is sent in the caller's
// spelling, an absent path becomes "/", and the pool key spells out the default port 443, so that
// URLs with and without it can share connections.
TEST(RhttpClientHead, RequestLineHostLineAndPoolKey)
{
    EXPECT_EQ(RhttpClient::requestHead(QUrl("https://h.example/a?b=1"), "GET", {}, std::nullopt),
              "GET /a?b=1 HTTP/1.1\r\nHost: h.example\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(RhttpClient::poolKey(QUrl("https://h.example/a?b=1")), "https://h.example:443");
    EXPECT_EQ(RhttpClient::requestHead(QUrl("http://h.example:8080"), "get", {}, QString()),
              "get / HTTP/1.1\r\nHost: h.example\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(RhttpClient::poolKey(QUrl("http://h.example:8080")), "http://h.example:8080");
}

// A caller cannot replace the headers that delimit the message: "host" is matched without regard
// to case, and all three framing headers are dropped in favour of the client's. The length counts
// UTF-8 bytes, so the three characters of "äbc" give 4. In X-A the CR and LF are removed and the
// ends trimmed, which leaves "vInjected: 1" as one value instead of a second header line.
TEST(RhttpClientHead, FramingHeadersAreTheClientsOwnAndValuesAreCleaned)
{
    const HttpHeaders headers{{"host", "evil.example"}, {"Connection", "close"}, {"Content-Length", "99"}, {"X-A", " v\r\nInjected: 1 "}};
    const QByteArray head = RhttpClient::requestHead(QUrl("http://h.example/p"), "POST", headers, QString::fromUtf8("äbc"));
    EXPECT_EQ(head, "POST /p HTTP/1.1\r\nHost: h.example\r\nConnection: keep-alive\r\nContent-Length: 4\r\nX-A: vInjected: 1\r\n\r\n");
}

// The caller's "user-agent" replaces the default value, moves to the front and takes the standard
// spelling, so three headers go in and three come out. The others keep their order.
TEST(RhttpClientHead, DefaultHeadersPutTheUserAgentFirst)
{
    const HttpHeaders h = RhttpClient::defaultHeaders({{"Accept", "a"}, {"user-agent", "custom"}, {"X-B", "b"}});
    ASSERT_EQ(h.size(), 3);
    EXPECT_EQ(h[0], std::make_pair(QString("User-Agent"), QString("custom")));
    EXPECT_EQ(h[1].first, "Accept");
    EXPECT_EQ(h[2].first, "X-B");
    EXPECT_EQ(RhttpClient::defaultHeaders().value(0).second, "Vabrix/1.3.13 (windows)");
}

// A plan that drops the body must also drop the headers that describe it: of the three given,
// Content-Type and Content-Length go and only X-Key stays, hence a count of 1. A GET or HEAD after
// 301 or 302 keeps everything, and 307 and 308 repeat the method with its body. A HEAD answered
// with 303 turns into a GET.
TEST(RhttpClientHead, RedirectPlans)
{
    const HttpHeaders headers{{"Content-Type", "application/json"}, {"content-length", "3"}, {"X-Key", "k"}};
    struct Case {
        const char* method;
        int status;
        const char* newMethod;
        bool keepsBody;
        int headerCount;
    } cases[] = {
        {"POST", 303, "GET", false, 1}, {"HEAD", 303, "GET", false, 1}, {"POST", 302, "GET", false, 1}, {"post", 301, "GET", false, 1},
        {"get", 302, "GET", true, 3},   {"HEAD", 301, "HEAD", true, 3}, {"POST", 307, "POST", true, 3}, {"PUT", 308, "PUT", true, 3},
    };
    for (const Case& c : cases) {
        const RedirectPlan plan = RhttpClient::redirectPlan(c.method, headers, QString("abc"), c.status);
        EXPECT_EQ(plan.method, c.newMethod) << c.method << " " << c.status;
        EXPECT_EQ(plan.body.has_value(), c.keepsBody) << c.method << " " << c.status;
        EXPECT_EQ(plan.headers.value_or(HttpHeaders()).size(), c.headerCount) << c.method << " " << c.status;
    }
}

TEST(RhttpClientHead, ErrorClassifiers)
{
    EXPECT_TRUE(RhttpClient::isTransientSocketError(SocketError("Network unreachable", 101)));
    // A socket error is judged by its number, whatever its text says, while the general error in
    // the next check has no number and is recognised by its wording.
    EXPECT_TRUE(RhttpClient::isTransientSocketError(SocketError("whatever", 10065)));
    EXPECT_TRUE(RhttpClient::isTransientSocketError(GeneralError("connect: Network is unreachable")));
    EXPECT_FALSE(RhttpClient::isTransientSocketError(SocketError("Connection refused", 111)));

    EXPECT_TRUE(RhttpClient::isStaleConnectionError(SocketError("Connection reset by peer", 104)));
    // A stale connection is one that ended before any byte of the reply: "0/12 bytes" qualifies,
    // and "3/12 bytes" does not, because part of an answer had arrived. The type counts as well:
    // error number 104 while connecting is not stale, nor is the right wording in a general error.
    EXPECT_TRUE(RhttpClient::isStaleConnectionError(FormatError("HTTP response framing: socket closed before delimiter")));
    EXPECT_TRUE(RhttpClient::isStaleConnectionError(FormatError("HTTP response framing: socket closed after 0/12 bytes")));
    EXPECT_FALSE(RhttpClient::isStaleConnectionError(FormatError("HTTP response framing: socket closed after 3/12 bytes")));
    EXPECT_FALSE(RhttpClient::isStaleConnectionError(RhttpNetworkException("u", "CONNECT", {"x", 104}, false)));
    EXPECT_FALSE(RhttpClient::isStaleConnectionError(GeneralError("socket closed before delimiter")));

    // This class is wider than the stale one: TLS failures and time-outs count by their type
    // alone, and a general error counts only if its text names a known connection failure, so
    // "boom" does not.
    EXPECT_TRUE(RhttpClient::isRetryableConnectError(TlsError("bad certificate")));
    EXPECT_TRUE(RhttpClient::isRetryableConnectError(TimeoutError("x")));
    EXPECT_TRUE(RhttpClient::isRetryableConnectError(GeneralError("Connection reset by peer")));
    EXPECT_FALSE(RhttpClient::isRetryableConnectError(GeneralError("boom")));
}

TEST_F(RhttpClientTest, KeepAliveConnectionIsReusedAndA5xxClosesIt)
{
    // The handler holds a reference to this variable, so assigning it between requests changes the
    // server's next reply without a new server.
    int status = 200;
    TestHttpServer server([&status](TestPeer& peer, const ServedRequest&) { peer.send(TestHttpServer::reply(status, "body")); });
    auto client = makeClient();
    const RhttpResponse first = awaitTask(client->get(server.url("/a")));
    EXPECT_EQ(first.statusCode, 200);
    EXPECT_EQ(first.body, "body");
    EXPECT_EQ(first.headers.at("content-length"), "4");
    awaitTask(client->get(server.url("/b")));
    EXPECT_EQ(server.connections(), 1);
    ASSERT_EQ(server.requests().size(), 2);
    // The number counts requests within one connection from 1, so 2 proves that the second request
    // travelled on the first one's connection.
    EXPECT_EQ(server.requests()[1].onConnection, 2);
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "Vabrix/1.3.13 (windows)");

    status = 503;
    EXPECT_EQ(awaitTask(client->get(server.url("/c"))).statusCode, 503);
    // The 503 itself reaches the caller as an ordinary response; only its connection is given up.
    // The next request therefore opens the second connection, although the server had not closed
    // the first.
    EXPECT_EQ(client->pool().idleCount(RhttpClient::poolKey(QUrl(server.url()))), 0);
    status = 200;
    awaitTask(client->get(server.url("/d")));
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(RhttpClientTest, AtMostFourConnectionsPerOriginAndTheFifthWaits)
{
    QList<TestPeer*> pending;
    TestHttpServer server([&pending](TestPeer& peer, const ServedRequest&) { pending << &peer; });
    auto client = makeClient();
    // The tasks start running when they are created, so all five requests are under way before the
    // first is awaited.
    std::vector<QCoro::Task<RhttpResponse>> tasks;
    for (int i = 0; i < 5; ++i)
        tasks.push_back(client->get(server.url("/slow")));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 4; }));
    // The extra time gives a fifth connection the chance to appear if the limit did not hold;
    // without it the counts below could be taken too early.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(server.connections(), 4);
    EXPECT_EQ(server.requests().size(), 4);
    EXPECT_EQ(client->pool().waiterCount(RhttpClient::poolKey(QUrl(server.url()))), 1);

    TestPeer* first = pending.takeFirst();
    first->send(TestHttpServer::reply(200, "1"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 5; }));
    // Comparing connection numbers tells a reused connection from one that was closed and
    // replaced, which the count of open connections alone would not show.
    EXPECT_EQ(server.requests()[4].connection, first->index);  // the released connection served the waiter
    for (TestPeer* p : pending)
        p->send(TestHttpServer::reply(200, "n"));
    pending.last()->send(TestHttpServer::reply(200, "5"));
    for (auto& t : tasks)
        EXPECT_EQ(awaitTask(std::move(t)).statusCode, 200);
    EXPECT_EQ(server.connections(), 4);
}

TEST_F(RhttpClientTest, AFreedConnectionServesTheNextQueuedRequestFromInsideItsReplyOverTcpAndTls)
{
    // The same load runs over both transports, because a write made while a reply is still being
    // read passes through different socket code with TLS. The TLS round uses the name "localhost",
    // which the test certificate carries.
    for (const bool tls : {false, true}) {
        TestHttpServer server(answerAll(), tls);
        auto client = makeClient();
        const QString url = server.url("/n", tls ? "localhost" : "127.0.0.1");
        // Six callers over four connections: all but the first four requests wait in the queue, and each is
        // written on the connection a reply has just freed, while that reply is being read.
        std::vector<QCoro::Task<int>> callers;
        for (int c = 0; c < 6; ++c)
            callers.push_back(getInTurn(*client, url, 5));
        int answered = 0;
        for (auto& caller : callers)
            answered += awaitTask(std::move(caller));
        // Six callers with five requests each make 30. Together with exactly four connections and
        // four idle ones at the end, this shows that no reply was lost, no connection was replaced
        // and none stayed leased.
        EXPECT_EQ(answered, 30) << (tls ? "TLS" : "TCP");
        EXPECT_EQ(server.connections(), 4) << (tls ? "TLS" : "TCP");
        EXPECT_EQ(server.requests().size(), 30) << (tls ? "TLS" : "TCP");
        EXPECT_EQ(client->pool().idleCount(RhttpClient::poolKey(QUrl(url))), 4) << (tls ? "TLS" : "TCP");
    }
}

TEST_F(RhttpClientTest, IdleConnectionsExpireAfterThirtySeconds)
{
    // The fake clock is set up before the client, so that the times the pool records and the times
    // it compares them with come from the same source.
    FakeClock clock;
    TestHttpServer server(answerAll());
    auto client = makeClient();
    awaitTask(client->get(server.url()));
    // The limit is inclusive: after exactly 30,000 ms the connection is still reused, which also
    // restarts its idle time. One millisecond more, counted from that second use, makes it expire.
    clock.advanceMs(30'000);
    awaitTask(client->get(server.url()));
    EXPECT_EQ(server.connections(), 1);
    clock.advanceMs(30'001);
    awaitTask(client->get(server.url()));
    EXPECT_EQ(server.connections(), 2);
    // Two connections were accepted but only one is open, so the expired one was closed and taken
    // off the books rather than left to fill a place under the limit.
    EXPECT_EQ(client->pool().openCount(RhttpClient::poolKey(QUrl(server.url()))), 1);
}

TEST_F(RhttpClientTest, ConnectionClosedByTheServerWhileIdleIsNotReused)
{
    TestHttpServer server([](TestPeer& peer, const ServedRequest&) {
        peer.send(TestHttpServer::reply(200, "bye"));
        peer.close();
    });
    auto client = makeClient();
    awaitTask(client->get(server.url()));
    ASSERT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
    // The wait above sees the close from the server's side only. This lets the client's event loop
    // notice it too, so that the next request starts with a fresh connection instead of failing on
    // the old one and being repeated.
    spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(awaitTask(client->get(server.url())).body, "bye");
    EXPECT_EQ(server.connections(), 2);
    // The missing log line separates the two ways to the same result: without it, a request that
    // went out on the dead connection and was then repeated would pass as well.
    EXPECT_FALSE(logged("Stale-connection"));
}

TEST_F(RhttpClientTest, ChunkedAndCloseDelimitedBodies)
{
    TestHttpServer server([](TestPeer& peer, const ServedRequest& r) {
        if (r.target == "/chunked") {
            // The chunk sizes are 4 and 5, giving "Wiki" and "pedia"; the extension ";x=y" after
            // the second size must be ignored. The zero chunk and the empty line end the body, so
            // the connection is at a clean boundary and can carry the next request.
            peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\n\r\n");
        } else {
            // Larger than the piece a socket takes in at a time: the close still ends the body after all of it.
            peer.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + QByteArray(3'000'000, 'c'));
            peer.close();
        }
    });
    auto client = makeClient();
    EXPECT_EQ(awaitTask(client->get(server.url("/chunked"))).body, "Wikipedia");
    EXPECT_EQ(awaitTask(client->get(server.url("/close"))).body.size(), 3'000'000);
    EXPECT_EQ(server.connections(), 1);  // the chunked reply kept the connection
    const QString key = RhttpClient::poolKey(QUrl(server.url()));
    // The end of the second body was the close itself, so that connection cannot be reused and
    // must no longer count as open.
    EXPECT_EQ(client->pool().openCount(key), 0);
}

// A body is handed on as the UTF-8 of the text it carries, small or large (a large one is looked at on a worker):
// as it came when it is UTF-8, with its malformed sequences replaced and a leading byte-order mark dropped when not.
TEST_F(RhttpClientTest, ABodyIsHandedOnAsTheUtf8OfItsText)
{
    const QByteArray large(2'000'000, 'l');
    // The first row passes unchanged because it is valid. In the third, the lone 0xff and the
    // cut-off 0xc3 each become one U+FFFD, which is ef bf bd in UTF-8, and the space after 0xc3
    // survives. The last rows repeat the mark and the malformed byte at a size that takes the
    // other path, where the malformed byte is the very last one.
    const struct {
        QByteArray served;
        QByteArray handedOn;
    } cases[] = {
        {"plain \xc3\xbc text", "plain \xc3\xbc text"},
        {"\xEF\xBB\xBFwith a mark", "with a mark"},
        {"bad \xff byte and \xc3 cut", "bad \xef\xbf\xbd byte and \xef\xbf\xbd cut"},
        {large, large},
        {"\xEF\xBB\xBF" + large, large},
        {"\xEF\xBB\xBF" + large + "\xff", large + "\xef\xbf\xbd"},
    };
    // The path is the index of the row: "/3" loses its slash and selects cases[3].
    TestHttpServer server([&cases](TestPeer& peer, const ServedRequest& r) {
        peer.send(TestHttpServer::reply(200, cases[r.target.mid(1).toInt()].served));
    });
    auto client = makeClient();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const RhttpResponse response = awaitTask(client->get(server.url("/" + QString::number(i))));
        EXPECT_EQ(response.body, cases[i].handedOn);
    }
}

TEST_F(RhttpClientTest, OversizedBodyIsRefusedAndTheConnectionDropped)
{
    // "/big" announces one byte more than the cap and sends no body at all, so the refusal can
    // only come from the declared length, before anything is buffered. "/both" gives two
    // contradicting framings, which is refused even though its chunks are well formed.
    TestHttpServer server([](TestPeer& peer, const ServedRequest& r) {
        if (r.target == "/big")
            peer.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(SocketReader::bodyCap + 1) + "\r\n\r\n");
        else
            peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    });
    auto client = makeClient();
    EXPECT_EQ(errorTextOf(failureOf(client->get(server.url("/big")))), QStringLiteral("FormatException: Content-Length %1 exceeds cap %2").arg(SocketReader::bodyCap + 1).arg(SocketReader::bodyCap));
    EXPECT_TRUE(errorTextOf(failureOf(client->get(server.url("/both")))).contains("possible smuggling"));
    // After either refusal the position in the byte stream is unknown, so a later request on that
    // connection could read leftovers as its answer; neither connection may stay in the pool.
    EXPECT_EQ(client->pool().openCount(RhttpClient::poolKey(QUrl(server.url()))), 0);
}

// Writes a reply's head at once, then `piece` every `gapMs` (at most `pieces` of them; endless when negative).
static void streamBody(TestPeer& peer, const QByteArray& head, const QByteArray& piece, int gapMs, int pieces)
{
    peer.send(head);
    QTcpSocket* socket = peer.socket;
    // The socket is the timer's parent and also the context of the connection below, so when the
    // client drops the connection the ticking ends with it and the lambda cannot touch a deleted
    // socket.
    auto* drip = new QTimer(socket);
    // The lambda is not mutable, so its own copy of a plain int could not change between ticks;
    // the shared integer can.
    auto left = std::make_shared<int>(pieces);
    QObject::connect(drip, &QTimer::timeout, socket, [socket, drip, piece, left] {
        // The test for zero comes first, so 12 pieces mean 12 writes and a thirteenth tick that
        // stops the timer. A negative count never reaches zero and is not decremented either,
        // which makes the stream endless.
        if (*left == 0) {
            drip->stop();
            return;
        }
        if (*left > 0)
            --*left;
        socket->write(piece);
        // Hands the piece to the system at once, so that the pieces really arrive with gaps
        // between them rather than together.
        socket->flush();
    });
    drip->start(gapMs);
}

TEST_F(RhttpClientTest, ABodyThatKeepsComingIsReceivedPastTheWaitForTheAnswer)
{
    // The answer begins at once; its body takes 12 pieces 50 ms apart, three times the request's 200 ms limit
    // (a large reply from a busy server). The connection's watchdog lies within that time as well.
    const QByteArray piece(4096, 'x');
    TestHttpServer server([&](TestPeer& peer, const ServedRequest&) {
        streamBody(peer, "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(12 * piece.size()) + "\r\n\r\n", piece, 50, 12);
    });
    RhttpClient::Options options;
    // Twelve pieces at 50 ms take about 600 ms, so this watchdog would strike halfway through the
    // body if a lease still receiving data counted as abandoned.
    options.pool.leaseWatchdogMs = 300;
    auto client = makeClient(options);
    QElapsedTimer took;
    took.start();
    const RhttpResponse r = awaitTask(client->request("GET", server.url("/stream"), {}, std::nullopt, 200));
    EXPECT_GT(took.elapsed(), 200) << "the body did not outlast the request's limit; nothing was shown";
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_EQ(r.body, piece.repeated(12));
    // The watchdog reports through the log, so the absence of its message is checked in addition
    // to the complete body.
    EXPECT_FALSE(logged("orphaned lease"));
    // Kept for the next request like any complete answer.
    EXPECT_EQ(client->pool().idleCount(RhttpClient::poolKey(QUrl(server.url()))), 1);
}

TEST_F(RhttpClientTest, ABodyThatStallsOrTricklesEndsWithATimeOutThatSaysSo)
{
    // Each row makes one limit short and leaves the other far away, so that the text of the error
    // shows which of the two ended the request. %1 stands for a number known only once the head
    // has been built.
    const struct {
        const char* name;
        int idleMs;
        int transferMs;
        int gapMs;   // between two bytes of the body; negative: none after the first 100
        QString says;
    } cases[] = {
        // Silent for longer than the idle limit while the request's own 20 s have not passed.
        {"stalls", 300, 120'000, -1, "the response stalled: no data for 300 ms (%1 bytes of it received)"},
        // A byte every 20 ms: never silent for long, and still ended by the limit of the whole exchange.
        {"trickles", 20'000, 800, 20, "the response body did not complete within the request's time limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The promised 100,000 bytes are out of reach in either row: at one byte every 20 ms they
        // would take more than half an hour.
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
        TestHttpServer server([&](TestPeer& peer, const ServedRequest&) {
            if (c.gapMs < 0)
                peer.send(head + QByteArray(100, 'x'));
            else
                streamBody(peer, head, "x", c.gapMs, -1);
        });
        RhttpClient::Options options;
        options.bodyIdleTimeoutMs = c.idleMs;
        options.transferTimeoutMs = c.transferMs;
        auto client = makeClient(options);
        // The trickling row gives the request just 200 ms, yet it is expected to end with the
        // message of the 800 ms transfer limit: once the head is there, the shorter limit no
        // longer applies. The stalling row keeps 20 s, so that the request's own limit cannot be
        // what ends it.
        const int answerMs = c.gapMs < 0 ? 20'000 : 200;
        const QString text = errorTextOf(failureOf(client->request("GET", server.url("/body"), {}, std::nullopt, answerMs)));
        // The received count includes the response head: 43 bytes of head and 100 of body give
        // 143. The other text has no place for a number, and passing it through arg would only
        // raise a Qt warning.
        const QString says = c.gapMs < 0 ? c.says.arg(head.size() + 100) : c.says;
        EXPECT_TRUE(text.startsWith(QStringLiteral("TimeoutException: GET %1: %2").arg(server.url("/body"), says))) << text.toStdString();
        // A connection whose answer was given up is not kept.
        EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
    }
}

TEST_F(RhttpClientTest, RedirectChainStopsAfterFiveFollowUps)
{
    TestHttpServer server([](TestPeer& peer, const ServedRequest& r) {
        // Takes the number after "/r/", so "/r/0" leads to "/r/1" and the chain has no end of its
        // own.
        const int n = r.target.mid(3).toInt();
        peer.send(TestHttpServer::reply(302, "", {"Location: /r/" + QByteArray::number(n + 1)}));
    });
    auto client = makeClient();
    const RhttpResponse r = awaitTask(client->get(server.url("/r/0")));
    EXPECT_EQ(r.statusCode, 302);
    EXPECT_EQ(r.headers.at("location"), "/r/6");
    // The original request and five follow-ups, /r/0 to /r/5, make six. The sixth reply is handed
    // to the caller as it is, still a 302 pointing at /r/6, and not turned into an error.
    EXPECT_EQ(server.requests().size(), 6);
}

TEST_F(RhttpClientTest, PostRedirectsBecomeGetOrRepeatByStatus)
{
    TestHttpServer server([](TestPeer& peer, const ServedRequest& r) {
        if (r.target == "/302")
            peer.send(TestHttpServer::reply(302, "", {"Location: /landed"}));
        else if (r.target == "/307")
            peer.send(TestHttpServer::reply(307, "", {"Location: /landed"}));
        else
            peer.send(TestHttpServer::reply(200, r.method.toUtf8() + ":" + r.body));
    });
    // The landing page answers with the method and body it received, so "GET:" shows in one string
    // that the method changed and that nothing was sent as a body.
    auto client = makeClient();
    EXPECT_EQ(awaitTask(client->postJson(server.url("/302"), Json{{"a", 1}})).body, "GET:");
    // The dropped body takes its Content-Type with it; a GET that still announced JSON would
    // describe content that is not there.
    EXPECT_EQ(server.requests().last().count("Content-Type"), 0);
    EXPECT_EQ(awaitTask(client->postJson(server.url("/307"), Json{{"a", 1}})).body, "POST:{\"a\":1}");
    EXPECT_EQ(server.requests().last().header("Content-Type"), "application/json");
}

TEST_F(RhttpClientTest, RedirectToAnotherOriginDropsIdentifyingHeaders)
{
    // Both servers have the same address, and only the port differs, which is enough to make
    // another origin.
    TestHttpServer other(answerAll("elsewhere"));
    TestHttpServer server([&other](TestPeer& peer, const ServedRequest& r) {
        if (r.target == "/away")
            peer.send(TestHttpServer::reply(302, "", {"Location: " + other.url("/land").toUtf8()}));
        else if (r.target == "/here")
            peer.send(TestHttpServer::reply(301, "", {"Location: /land"}));
        else
            peer.send(TestHttpServer::reply(200, "home"));
    });
    auto client = makeClient();
    const HttpHeaders headers{{"Authorization", "Bearer t"}, {"Cookie", "s=1"}, {"X-Device-ID", "d"}, {"Accept", "text/plain"}};

    // The redirect within the origin comes first as a control: the headers must survive there, or
    // their absence after the second redirect would prove nothing.
    EXPECT_EQ(awaitTask(client->get(server.url("/here"), headers)).body, "home");
    EXPECT_EQ(server.requests().last().header("X-Device-ID"), "d");
    EXPECT_EQ(server.requests().last().header("Authorization"), "Bearer t");

    EXPECT_EQ(awaitTask(client->get(server.url("/away"), headers)).body, "elsewhere");
    ASSERT_EQ(other.requests().size(), 1);
    const ServedRequest& landed = other.requests()[0];
    // The three counts are added so that one comparison covers them. Accept and the User-Agent
    // identify nobody in particular and still go along.
    EXPECT_EQ(landed.count("Authorization") + landed.count("Cookie") + landed.count("X-Device-ID"), 0);
    EXPECT_EQ(landed.header("Accept"), "text/plain");
    EXPECT_EQ(landed.header("User-Agent"), "Vabrix/1.3.13 (windows)");
    EXPECT_TRUE(logged("Following redirect 302: GET " + server.url("/away") + " -> GET " + other.url("/land")));
}

TEST_F(RhttpClientTest, RedirectFromHttpsToHttpIsRefused)
{
    TestHttpServer plain(answerAll("plain"));
    TestHttpServer secure([&plain](TestPeer& peer, const ServedRequest&) {
        peer.send(TestHttpServer::reply(302, "", {"Location: " + plain.url("/x", "localhost").toUtf8()}));
    }, true);
    auto client = makeClient();
    const QString text = errorTextOf(failureOf(client->get(secure.url("/", "localhost"), {{"X-Device-ID", "d"}})));
    EXPECT_TRUE(text.contains("Refused redirect from https to http")) << text.toStdString();
    // The refusal has to come before the second request is sent, and the plain server's empty
    // record shows that; the error text alone would not.
    EXPECT_EQ(plain.requests().size(), 0);
}

TEST_F(RhttpClientTest, AReusedConnectionClosedBeforeAnyReplyByteIsSentOnceMoreOnANewOneWhateverTheMethod)
{
    // Answers the first request of a connection and drops the connection on the second without a reply.
    TestHttpServer server([](TestPeer& peer, const ServedRequest& r) {
        if (r.onConnection >= 2)
            peer.socket->abort();
        else
            peer.send(TestHttpServer::reply(200, r.method.toUtf8()));
    });
    auto client = makeClient();
    awaitTask(client->get(server.url()));
    EXPECT_EQ(awaitTask(client->get(server.url())).body, "GET");
    EXPECT_TRUE(logged("Stale-connection error, retrying with fresh"));
    EXPECT_EQ(server.connections(), 2);
    // Request 1 is answered, request 2 arrives on the same connection and is dropped, and request
    // 3 is its repeat on connection 2. The POST below then becomes the second request of
    // connection 2, is dropped in turn and repeated on connection 3, which brings the totals to 5
    // requests and 3 connections.
    EXPECT_EQ(server.requests().size(), 3);

    // A POST too: the server closed the kept-alive connection without answering a byte.
    Log::clearCaptured();
    EXPECT_EQ(awaitTask(client->postJson(server.url("/order"), Json{{"id", 7}})).body, "POST");
    EXPECT_TRUE(logged("Stale-connection error, retrying with fresh"));
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(server.requests().size(), 5);
    EXPECT_EQ(server.requests().last().onConnection, 1) << "the second attempt went on a new connection";
}

TEST_F(RhttpClientTest, TheRepeatTakesANewConnectionEvenWithOthersIdleAndASecondSilentCloseIsATransportFailure)
{
    // Connection 1 and 2 answer their first request; every other request is dropped without a byte.
    TestHttpServer server([](TestPeer& peer, const ServedRequest& r) {
        if (r.onConnection == 1 && r.connection <= 2)
            peer.send(TestHttpServer::reply(200, "ok"));
        else
            peer.socket->abort();
    });
    RhttpClient::Options options;
    // With room for two and both idle, the new connection for the repeat exceeds the limit unless
    // an idle one gives way, which the last check of this test looks at.
    options.pool.maxPerKey = 2;
    auto client = makeClient(options);
    // Both requests start before either is awaited; one after the other they would share a single
    // connection.
    auto first = client->get(server.url("/1"));
    auto second = client->get(server.url("/2"));
    EXPECT_EQ(awaitTask(std::move(first)).body, "ok");
    EXPECT_EQ(awaitTask(std::move(second)).body, "ok");
    const QString key = RhttpClient::poolKey(QUrl(server.url()));
    ASSERT_EQ(client->pool().idleCount(key), 2);

    // The POST reuses one idle connection, is dropped, and goes again on a new one, not on the other idle one;
    // the new one is dropped too and the caller gets the failure.
    Log::clearCaptured();
    const auto error = failureOf(client->postJson(server.url("/order"), Json{{"id", 7}}));
    ASSERT_TRUE(error);
    const QString text = errorTextOf(error);
    EXPECT_TRUE(text.startsWith("SocketException: Connection closed by the server before any byte of the response arrived")) << text.toStdString();
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        EXPECT_TRUE(isTransportFailure(e)) << "a query moves on to the next candidate";
        // The second failure is still of the stale kind, so this classification alone does not
        // lead to another repeat. The count of two POSTs below shows that it ends after one.
        EXPECT_TRUE(RhttpClient::isStaleConnectionError(e));
    }
    EXPECT_EQ(server.connections(), 3);
    int posts = 0;
    for (const ServedRequest& r : server.requests())
        posts += r.method == "POST";
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(server.requests().last().connection, 3);
    EXPECT_LE(client->pool().openCount(key), 2);
}

TEST_F(RhttpClientTest, APostOnANewConnectionThatDrawsNoAnswerIsNotSentAgain)
{
    // The server may have acted on a request it received on a new connection before it dropped it.
    TestHttpServer server([](TestPeer& peer, const ServedRequest&) { peer.socket->abort(); });
    auto client = makeClient();
    const auto error = failureOf(client->postJson(server.url("/order"), Json{{"id", 7}}));
    ASSERT_TRUE(error);
    EXPECT_TRUE(errorTextOf(error).startsWith("SocketException: Connection closed by the server before any byte")) << errorTextOf(error).toStdString();
    // The error is the same as on a reused connection. What rules out the repeat is that this
    // connection was new, so the missing log line belongs to the check.
    EXPECT_FALSE(logged("Stale-connection"));
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(RhttpClientTest, WaiterGivesUpWithItsRequestsLimitAndLeavesTheQueue)
{
    QList<TestPeer*> pending;
    TestHttpServer server([&pending](TestPeer& peer, const ServedRequest&) { pending << &peer; });
    RhttpClient::Options options;
    options.pool.maxPerKey = 1;
    auto client = makeClient(options);
    const QString key = RhttpClient::poolKey(QUrl(server.url()));

    auto first = client->get(server.url("/1"));
    // The first request must hold the only connection before the second starts, or the second
    // might take it and time out waiting for an answer instead of waiting in the queue.
    ASSERT_TRUE(waitUntil([&] { return pending.size() == 1; }));
    QElapsedTimer timer;
    timer.start();
    const auto error = failureOf(client->request("GET", server.url("/2"), {}, std::nullopt, 150));
    EXPECT_TRUE(errorTextOf(error).startsWith("TimeoutException")) << errorTextOf(error).toStdString();
    // The upper bound lies far above the 150 ms limit to allow for a slow machine, but well under
    // the time a request without a limit of its own would wait.
    EXPECT_LT(timer.elapsed(), 2'000);
    EXPECT_EQ(client->pool().waiterCount(key), 0);

    pending[0]->send(TestHttpServer::reply(200, "one"));
    EXPECT_EQ(awaitTask(std::move(first)).body, "one");
    spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(server.requests().size(), 1);
    // When the first reply frees the connection, the request that gave up must not receive it: the
    // server sees no "/2", and the connection goes idle instead of being handed to a waiter that
    // no longer exists.
    EXPECT_EQ(client->pool().idleCount(key), 1);
}

TEST_F(RhttpClientTest, RefusedConnectIsANetworkExceptionThatIsNotTransient)
{
    quint16 port;
    {
        // Binding to port 0 lets the system choose a free port. The probe closes at the end of
        // this block, after which nothing listens there and a connect is refused.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    // A refusal must end the connect at once: with a connect limit beyond the request's, waiting it out would
    // end in the request's time-out instead.
    RhttpClient::Options options;
    options.connectTimeoutMs = 120'000;
    auto client = makeClient(options);
    const QString url = QStringLiteral("http://127.0.0.1:%1/x").arg(port);
    const auto error = failureOf(client->get(url));
    // Only the first 80 characters are compared, because the system's own message follows. With a
    // five-digit port the cut falls at "transient=fal", which is still enough to tell false from
    // true.
    EXPECT_EQ(errorTextOf(error).left(80), QStringLiteral("RhttpNetworkException(CONNECT %1, errno=111, transient=false): ").arg(url).left(80));
}

TEST_F(RhttpClientTest, TlsWithTrustedCertificateAndTheHostsName)
{
    TestHttpServer server(answerAll("secret"), true);
    auto client = makeClient();
    EXPECT_EQ(awaitTask(client->get(server.url("/s", "localhost"))).body, "secret");
    EXPECT_EQ(awaitTask(client->get(server.url("/s", "localhost"))).body, "secret");
    EXPECT_EQ(server.connections(), 1);
    // No host is pinned here, so the pinning code has nothing to report even though the handshake
    // passes by it.
    EXPECT_FALSE(logged("CertificatePinning"));
}

TEST_F(RhttpClientTest, TlsRefusesAWrongHostNameAndAnUntrustedIssuer)
{
    TestHttpServer server(answerAll(), true);
    auto client = makeClient();
    // The certificate names "localhost" only; the address itself is not in it.
    EXPECT_TRUE(errorTextOf(failureOf(client->get(server.url("/", "127.0.0.1")))).startsWith("HandshakeException"));

    ServiceSlot<SecureSocketContextProvider>::reset();  // a context without the test authority
    auto fresh = makeClient();
    EXPECT_TRUE(errorTextOf(failureOf(fresh->get(server.url("/", "localhost")))).startsWith("HandshakeException"));
    // Both attempts ended in the handshake, so not even a request line with its headers reached a
    // server that had failed the check.
    EXPECT_EQ(server.requests().size(), 0);
}

TEST_F(RhttpClientTest, AnExtraTrustedFileIsReadByTheFirstConnectionNotWhenItIsNamed)
{
    TestHttpServer server(answerAll("trusted"), true);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("extra-ca.pem");

    // Named at start, before the file holds anything: the start reads nothing.
    ServiceSlot<SecureSocketContextProvider>::reset();
    SecureSocketContextProvider::instance().setExtraTrustedCertificateFile(path);
    // Asking for the state must come before the file is written: a context built this early would
    // have read a file that does not exist.
    EXPECT_FALSE(SecureSocketContextProvider::instance().built());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(TestTls::shared().ca.toPem());
    // Closing writes out what QFile still buffers, so that the client's first connection reads the
    // whole certificate.
    file.close();
    auto client = makeClient();
    EXPECT_EQ(awaitTask(client->get(server.url("/", "localhost"))).body, "trusted");
    EXPECT_TRUE(SecureSocketContextProvider::instance().built());

    // A file without a certificate adds no trust, and says so.
    QFile empty(dir.filePath("empty.pem"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.write("not a certificate\n");
    empty.close();
    // The context built above already trusts the authority. A fresh slot is needed for the second
    // file to decide the outcome.
    ServiceSlot<SecureSocketContextProvider>::reset();
    SecureSocketContextProvider::instance().setExtraTrustedCertificateFile(empty.fileName());
    auto untrusting = makeClient();
    EXPECT_TRUE(errorTextOf(failureOf(untrusting->get(server.url("/", "localhost")))).startsWith("HandshakeException"));
    EXPECT_TRUE(logged("No certificate in the extra trusted file"));
    EXPECT_EQ(server.requests().size(), 1);
}

// Naming roots in the context would turn off the TLS library's lookup of a chain's root in the system's
// folders and parse the whole store at the first connection: without a Windows store the context names none,
// and the extra authority is trusted through its own check.
TEST_F(RhttpClientTest, TheTrustContextNamesNoRootAndTheExtraAuthorityIsCheckedOnItsOwn)
{
    TestHttpServer server(answerAll("trusted"), true);
    auto client = makeClient();
    EXPECT_EQ(awaitTask(client->get(server.url("/", "localhost"))).body, "trusted");
    const QSslConfiguration& context = SecureSocketContextProvider::instance().context();
    // The empty list means that the chain fails for want of an issuer, and the extra authority
    // then answers that one error. Verification has to stay on for this: without it no error would
    // be raised, and any certificate would pass.
    EXPECT_TRUE(context.caCertificates().isEmpty());
    EXPECT_EQ(context.peerVerifyMode(), QSslSocket::VerifyPeer);
}

TEST_F(RhttpClientTest, TheExtraAuthorityAnswersOnlyAMissingIssuerOfItsOwnChains)
{
    // Another authority's chain, the trusted authority's certificate for another name, and one that has
    // expired are all refused, though the extra authority is there.
    struct Case {
        const char* name;
        QList<QSslCertificate> extra;
        std::optional<TestIdentity> identity;
        const char* refusal;
    };
    // The first row trusts an authority that did not sign the server's certificate. The second
    // trusts the right one, but its certificate is issued for a different name, so a known issuer
    // does not make up for a wrong host.
    const Case cases[] = {
        {"other-authority", {TestTls::shared().otherCa}, std::nullopt, "HandshakeException"},
        {"other-name", {TestTls::shared().ca}, TestTls::issue("extra-other-name", "/CN=elsewhere", "subjectAltName=DNS:elsewhere.vabrix.test\n"),
         "HandshakeException"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceSlot<SecureSocketContextProvider>::reset();
        SecureSocketContextProvider::instance().setExtraTrustedCertificates(c.extra);
        TestHttpServer server(answerAll("through"), true);
        if (c.identity)
            server.setIdentity(*c.identity);
        auto client = makeClient();
        EXPECT_TRUE(errorTextOf(failureOf(client->get(server.url("/", "localhost")))).startsWith(c.refusal));
        EXPECT_EQ(server.requests().size(), 0);
    }

    // Errors other than a missing issuer are never answered, whatever the chain.
    ServiceSlot<SecureSocketContextProvider>::reset();
    SecureSocketContextProvider& provider = SecureSocketContextProvider::instance();
    provider.setExtraTrustedCertificates({TestTls::shared().ca});
    const QList<QSslCertificate> chain{TestTls::shared().serverCert};
    EXPECT_TRUE(provider.trustedByExtraRoots({QSslError(QSslError::UnableToGetLocalIssuerCertificate, chain.first())}, chain));
    // The errors are judged together: the missing issuer could be answered by itself, but the host
    // name mismatch beside it refuses the whole list.
    EXPECT_FALSE(provider.trustedByExtraRoots({QSslError(QSslError::UnableToGetLocalIssuerCertificate, chain.first()),
                                               QSslError(QSslError::HostNameMismatch, chain.first())},
                                              chain));
    EXPECT_FALSE(provider.trustedByExtraRoots({QSslError(QSslError::CertificateExpired, chain.first())}, chain));
    // Without a chain there is no certificate to test against the extra roots, so the same error
    // that was answered above is refused.
    EXPECT_FALSE(provider.trustedByExtraRoots({QSslError(QSslError::UnableToGetLocalIssuerCertificate, chain.first())}, {}));
}

TEST_F(RhttpClientTest, PinsAreCheckedForPinnedHosts)
{
    TestHttpServer server(answerAll("pinned"), true);
    QList<Json> events;
    CertificatePinning& pinning = CertificatePinning::instance();
    pinning.setPinnedHosts({"localhost"});
    // The reporter refers to a local list but is stored in the process-wide instance, which
    // outlives this test body. The reset in TearDown takes it away before another test can trigger
    // it.
    pinning.setFailureReporter([&events](const QString& type, const Json& data) {
        EXPECT_EQ(type, "certPinningFailed");
        events << data;
    });
    const QString good = CertificatePinning::fingerprintOf(TestTls::shared().serverCert);
    auto client = makeClient();

    // This pin belongs to no certificate used here. The chain itself is trusted, so the failure
    // below can only come from the pin.
    pinning.setPins({"sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
    EXPECT_EQ(errorTextOf(failureOf(client->get(server.url("/", "localhost")))), "HandshakeException: Certificate pinning failed for localhost");
    EXPECT_EQ(pinning.failureCount(), 1);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0]["host"], "localhost");
    EXPECT_EQ(events[0]["actual_fingerprint"], good.toStdString());
    EXPECT_EQ(events[0]["failure_count"], 1);
    EXPECT_TRUE(logged(QString::fromUtf8("CertificatePinning: 证书验证失败！")));

    pinning.setPins({good});
    EXPECT_EQ(awaitTask(client->get(server.url("/", "localhost"))).body, "pinned");
    // A match sets the count back to zero, so it measures failures since the last good handshake
    // and not over the whole run.
    EXPECT_EQ(pinning.failureCount(), 0);

    // A pinned host whose certificate matches a pin is accepted even where the trust context knows no issuer.
    ServiceSlot<SecureSocketContextProvider>::reset();
    auto untrusting = makeClient();
    EXPECT_EQ(awaitTask(untrusting->get(server.url("/", "localhost"))).body, "pinned");
}

TEST_F(RhttpClientTest, AResumedSessionIsHeldToThePinsAsAWholeHandshakeIs)
{
    const QString good = CertificatePinning::fingerprintOf(TestTls::shared().serverCert);
    struct Case {
        const char* name;
        QStringList pins;      // set between the first connection and the resumed one, for the host "localhost"
        const char* refusal;   // the resumed connection's error, or nullptr when it is served
    };
    // A pin changed between two connections must count for the second one, although a resumed
    // handshake does not send the certificate again. The first row has no pins and shows that
    // resuming works at all.
    const Case cases[] = {
        {"nothing changed", {}, nullptr},
        {"the pin matches", {good}, nullptr},
        {"the pin does not match", {"sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
         "HandshakeException: Certificate pinning failed for localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceSlot<CertificatePinning>::reset();
        TestHttpServer server(answerAll("resumed"), true);
        server.resumeSessions();
        auto client = makeClient();
        EXPECT_EQ(awaitTask(client->get(server.url("/", "localhost"))).body, "resumed");
        ASSERT_EQ(client->tlsSessions().kept(), 1) << "the server's ticket, sent before its answer, was not kept";
        // An idle connection would simply carry the next request, with no handshake. Closing it
        // forces a second connection, which can then offer the kept ticket.
        client->closeIdleConnections();

        CertificatePinning::instance().setPinnedHosts({"localhost"});
        CertificatePinning::instance().setPins(c.pins);
        const auto error = failureOf(client->get(server.url("/", "localhost")));
        EXPECT_EQ(server.connections(), 2);
        // Expected in the refused row as well: the session is resumed first and then held to the
        // pins, so the refusal is not the result of falling back to a whole handshake.
        EXPECT_EQ(client->tlsSessions().resumedCount(), 1) << "the second connection did not resume the first one's session";
        if (c.refusal) {
            EXPECT_EQ(errorTextOf(error), c.refusal);
            EXPECT_EQ(server.requests().size(), 1) << "nothing was sent on the refused connection";
        } else {
            EXPECT_FALSE(error) << errorTextOf(error).toStdString();
            EXPECT_EQ(server.requests().size(), 2);
        }
    }
}

TEST_F(RhttpClientTest, ASessionThatOnlyAPinLetThroughIsNotResumed)
{
    // The trust context does not know the server's issuer: the pin alone accepts the chain.
    ServiceSlot<SecureSocketContextProvider>::reset();
    CertificatePinning::instance().setPinnedHosts({"localhost"});
    CertificatePinning::instance().setPins({CertificatePinning::fingerprintOf(TestTls::shared().serverCert)});
    TestHttpServer server(answerAll("pinned"), true);
    server.resumeSessions();
    auto client = makeClient();
    EXPECT_EQ(awaitTask(client->get(server.url("/", "localhost"))).body, "pinned");
    // A TLS 1.3 server's tickets come before its first answer: they have been read by now.
    EXPECT_EQ(client->tlsSessions().kept(), 0);

    // Without the pin the same chain is refused, on a new connection that had no session to offer.
    client->closeIdleConnections();
    CertificatePinning::instance().setPins({});
    EXPECT_TRUE(errorTextOf(failureOf(client->get(server.url("/", "localhost")))).startsWith("HandshakeException"));
    EXPECT_EQ(client->tlsSessions().resumedCount(), 0);
}

TEST_F(RhttpClientTest, TheContextConnectionsShareResumesNoSessionOfItsOwn)
{
    // A TLS 1.2 server resumes any session a client offers; the client offers none but a kept ticket, and its
    // connections without one share a context that keeps no session.
    TestHttpServer server(answerAll("whole"), true);
    server.setProtocol(QSsl::TlsV1_2);
    server.resumeSessions();
    auto client = makeClient();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(awaitTask(client->get(server.url("/", "localhost"))).body, "whole");
        // Forces a handshake in the next round. Three connections with no resumption then mean
        // three whole handshakes, although the server was willing to resume.
        client->closeIdleConnections();
    }
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(client->tlsSessions().resumedCount(), 0);
    EXPECT_EQ(client->tlsSessions().kept(), 0);
}

TEST_F(RhttpClientTest, TheServersLeafIsCheckedAfterTheHandshakeAgainstTheHostsNameAndRole)
{
    struct Case {
        const char* name;
        const char* subject;
        const char* extensions;
        const char* host;
        const char* refusal;  // fragment of the error, or nullptr when the request goes through
    };
    // Alternative names, when present, decide alone: the first row's matching common name does not
    // help. Without them the common name is accepted for a host name but not for an address. An
    // address needs an entry of type IP, and the same digits as a DNS entry do not count. The last
    // row matches the name and is refused for its role as an authority.
    const Case cases[] = {
        {"e2e-san-other-cn-ours", "/CN=localhost", "subjectAltName=DNS:other.vabrix.test\n", "localhost", "not valid for the host name localhost"},
        {"e2e-cn-only", "/CN=localhost", "basicConstraints=CA:FALSE\n", "localhost", nullptr},
        {"e2e-cn-only-ip", "/CN=127.0.0.1", "basicConstraints=CA:FALSE\n", "127.0.0.1", "names no IP address 127.0.0.1"},
        {"e2e-ip-as-dns", "/CN=x", "subjectAltName=DNS:127.0.0.1\n", "127.0.0.1", "names no IP address 127.0.0.1"},
        {"e2e-san-ip", "/CN=x", "subjectAltName=IP:127.0.0.1\n", "127.0.0.1", nullptr},
        {"e2e-leaf-is-ca", "/CN=localhost", "subjectAltName=DNS:localhost\nbasicConstraints=critical,CA:TRUE\n", "localhost",
         "certificate authority (CA:TRUE)"},
    };
    m_resolver.cachePut("localhost", {"127.0.0.1"});  // the servers listen there only
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(answerAll("through"), true);
        // The identity is replaced before the first connection, since the handshake presents
        // whatever the server holds at that moment.
        server.setIdentity(TestTls::issue(c.name, c.subject, c.extensions));
        auto client = makeClient();
        const auto error = failureOf(client->get(server.url("/", c.host)));
        if (!c.refusal) {
            EXPECT_FALSE(error) << errorTextOf(error).toStdString();
            EXPECT_EQ(server.requests().size(), 1);
            continue;
        }
        const QString text = errorTextOf(error);
        EXPECT_TRUE(text.startsWith("HandshakeException: TLS handshake with")) << text.toStdString();
        EXPECT_TRUE(text.contains(c.refusal)) << text.toStdString();
        EXPECT_EQ(server.requests().size(), 0) << "nothing was sent to a server that may not serve the host";
    }
}

namespace {

// An openssl TLS server that presents what this machine's own TLS settings would refuse to serve (its security
// level lowered), on a loopback port, for as long as the object lives.
class LaxTlsServer {
public:
    explicit LaxTlsServer(const TestIdentity& id)
    {
        // Finds a free port by binding to 0, then releases it, because the openssl process has to
        // bind it itself.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
        probe.close();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("openssl", {"s_server", "-quiet", "-accept", QStringLiteral("127.0.0.1:%1").arg(m_port), "-cert", id.certPath,
                                    "-key", id.keyPath, "-cipher", "DEFAULT:@SECLEVEL=0", "-www"});
        // A started process is not yet listening, so the port is tried until a TCP connection
        // succeeds. The trial connections close without a handshake. A missing openssl program
        // leaves the object not ready, which the test asserts on.
        m_ready = m_process.waitForStarted(10'000) && waitUntil([this] {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, m_port);
            return s.waitForConnected(200);
        }, std::chrono::seconds(20));
    }
    ~LaxTlsServer()
    {
        // Waiting after the kill makes sure that the process is gone before the QProcess object is
        // destroyed.
        m_process.kill();
        m_process.waitForFinished(10'000);
    }
    bool ready() const { return m_ready; }
    QString url() const { return QStringLiteral("https://localhost:%1/").arg(m_port); }

private:
    QProcess m_process;
    quint16 m_port = 0;
    bool m_ready = false;
};

}  // namespace

TEST_F(RhttpClientTest, AWeakKeyOrASha1SignatureIsRefusedWithItsReason)
{
    struct Case {
        const char* name;
        QStringList keyArgs;
        const char* digest;
        const char* reason;
    };
    // Each row has a single defect: the short RSA key is signed with SHA-256, and the SHA-1
    // signature is on a P-256 key, so the reason given cannot come from the other weakness.
    const Case cases[] = {
        {"weak-rsa1024", {"rsa:1024"}, "sha256", "RSA key of only 1024 bits"},
        {"weak-sha1", {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"}, "sha1", "signed with SHA-1"},
    };
    m_resolver.cachePut("localhost", {"127.0.0.1"});  // the servers listen there only
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaxTlsServer server(TestTls::issue(c.name, "/CN=localhost", "subjectAltName=DNS:localhost\n", c.keyArgs, c.digest));
        ASSERT_TRUE(server.ready());
        auto client = makeClient();
        const QString text = errorTextOf(failureOf(client->get(server.url())));
        EXPECT_TRUE(text.startsWith("HandshakeException: TLS handshake with localhost failed")) << text.toStdString();
        EXPECT_TRUE(text.contains(c.reason)) << text.toStdString();
        // The caller should learn why the certificate was refused; a generic text would satisfy
        // the prefix check above and still say nothing.
        EXPECT_FALSE(text.contains("Unknown error")) << text.toStdString();
    }
}

TEST_F(RhttpClientTest, AStalledHandshakeIsNamedAsSuch)
{
    // Accepts the connection and never says a word: the handshake cannot finish.
    SilentServer silent;
    // Without a listener the connect would be refused, and the test would see a different error
    // instead of a stalled handshake.
    ASSERT_TRUE(silent.listening());
    auto client = makeClient();
    const QString url = QStringLiteral("https://127.0.0.1:%1/").arg(silent.port());
    const QString text = errorTextOf(failureOf(client->request("GET", url, {}, std::nullopt, 300)));
    // Whichever of the two limits is seen to pass first (they end together), the text names the handshake.
    EXPECT_TRUE(text.startsWith("TimeoutException: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("TLS handshake with 127.0.0.1 stalled")) << text.toStdString();

    // The handshake's own limit, within the request's: the same words, without the request's.
    RhttpClient::Options options;
    options.tlsTimeoutMs = 200;
    auto quick = makeClient(options);
    const QString own = errorTextOf(failureOf(quick->get(url)));
    EXPECT_TRUE(own.startsWith("TimeoutException: TLS handshake with 127.0.0.1 stalled: the server did not complete it within 200 ms"))
        << own.toStdString();
}

TEST_F(RhttpClientTest, CancelAllEndsEveryRequestInFlightAsCancelledAndRefusesNewOnesButLeavesIdleConnections)
{
    // Whatever a request waits for when the quit cancels the client, its awaiter resumes with the
    // cancellation well inside the request's own limit, and nothing is left counted as in flight.
    struct Case {
        const char* waitsFor;
        int maxPerKey;
        bool https;
        int blockers;  // requests started before the case's own one (they take the connections)
    };
    // The rows stop a request at three different stages. A limit of one connection with one
    // blocker forces the second request into the pool's queue, and the silent server accepts TCP
    // but leaves the handshake open.
    const Case cases[] = {
        {"the answer", 4, false, 0},
        {"a connection of the pool", 1, false, 1},
        {"the TLS handshake", 4, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waitsFor);
        QList<TestPeer*> pending;
        TestHttpServer server([&pending](TestPeer& peer, const ServedRequest&) { pending << &peer; });
        SilentServer silent;  // a TLS handshake with it never ends
        ASSERT_TRUE(silent.listening());
        TestHttpServer idleServer(answerAll("idle"));
        RhttpClient::Options options;
        options.pool.maxPerKey = c.maxPerKey;
        auto client = makeClient(options);
        // A kept-alive connection to another origin, idle when the cancellation comes.
        EXPECT_EQ(awaitTask(client->get(idleServer.url("/warm"))).body, "idle");
        const QString idleKey = RhttpClient::poolKey(QUrl(idleServer.url()));
        ASSERT_EQ(client->pool().idleCount(idleKey), 1);

        const QString url = c.https ? QStringLiteral("https://127.0.0.1:%1/held").arg(silent.port()) : server.url("/held");
        std::vector<QCoro::Task<RhttpResponse>> blockers;
        for (int i = 0; i < c.blockers; ++i)
            blockers.push_back(client->get(url));
        if (c.blockers > 0)
            ASSERT_TRUE(waitUntil([&] { return pending.size() == c.blockers; }));
        auto held = client->get(url);
        // Cancelling too early would test a different stage, so each branch waits for a sign that
        // the request has arrived where its row wants it: accepted by the silent server, received
        // by the test server, or counted as a waiter.
        if (c.https)
            ASSERT_TRUE(waitUntil([&] { return silent.accepted() == 1; }));
        else if (c.blockers == 0)
            ASSERT_TRUE(waitUntil([&] { return pending.size() == 1; }));
        else
            ASSERT_TRUE(waitUntil([&] { return client->pool().waiterCount(RhttpClient::poolKey(QUrl(url))) == 1; }));
        // Requests waiting in the pool's queue count as in flight too, so the blocker and the held
        // request give 2 in that row.
        EXPECT_EQ(client->inFlight(), c.blockers + 1);

        QElapsedTimer timer;
        timer.start();
        client->cancelAll();
        EXPECT_TRUE(client->isCancelled());
        const auto error = failureOf(std::move(held));
        EXPECT_TRUE(isCancelled(error)) << errorTextOf(error).toStdString();
        EXPECT_EQ(errorTextOf(error), "CancelledException: the HTTP request was cancelled because the client is closing");
        for (auto& blocker : blockers)
            EXPECT_TRUE(isCancelled(failureOf(std::move(blocker))));
        // The error must come from the cancellation and not from a time-out that happened to
        // follow it, so the elapsed time is bounded along with the text.
        EXPECT_LT(timer.elapsed(), 5'000);  // the request's own limit is 20 s
        EXPECT_EQ(client->inFlight(), 0);

        // Refused at once: the server sees nothing of it.
        const int connectionsBefore = server.connections();
        const qsizetype requestsBefore = server.requests().size();
        EXPECT_TRUE(isCancelled(failureOf(client->get(server.url("/after")))));
        spinFor(std::chrono::milliseconds(20));
        EXPECT_EQ(server.connections(), connectionsBefore);
        EXPECT_EQ(server.requests().size(), requestsBefore);
        EXPECT_EQ(client->inFlight(), 0);

        // The idle connection is still there, open, for the quit's own closing step.
        EXPECT_EQ(client->pool().idleCount(idleKey), 1);
        EXPECT_EQ(idleServer.openConnections(), 1);
        // Cancelling and closing are separate steps: this one still works on a cancelled client
        // and ends the connections that the cancellation left open.
        client->closeIdleConnections();
        EXPECT_EQ(client->pool().idleCount(idleKey), 0);
        EXPECT_TRUE(waitUntil([&] { return idleServer.openConnections() == 0; }));
    }
}

// A pinned host covers itself and its subdomains, matched at a dot: "eu.api.example.com" ends in
// ".api.example.com", while "xapi.example.com" only shares the letters. A parent domain is not
// covered by its child.
TEST(CertificatePinningRules, PinnedHostsMatchWholeLabels)
{
    CertificatePinning pinning;
    pinning.setPinnedHosts({"api.example.com"});
    EXPECT_TRUE(pinning.isPinnedHost("api.example.com"));
    EXPECT_TRUE(pinning.isPinnedHost("eu.api.example.com"));
    EXPECT_FALSE(pinning.isPinnedHost("xapi.example.com"));
    EXPECT_FALSE(pinning.isPinnedHost("example.com"));
    // Without pins nothing is checked and a failed certificate stays refused.
    EXPECT_FALSE(pinning.hasPins());
    EXPECT_FALSE(pinning.acceptFailedCertificate(TestTls::shared().serverCert, "api.example.com"));
    // A host that is not pinned passes even without a certificate to look at, since there is
    // nothing to compare for it.
    EXPECT_TRUE(pinning.checkAfterHandshake(std::nullopt, "other.example.com"));
}
