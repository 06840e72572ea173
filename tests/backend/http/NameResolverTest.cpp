/*
 * Checks NameResolver in two ways: its static query builder and answer parser on plain bytes, and
 * whole resolutions, mostly against TestDnsServer instances on loopback addresses. Such a test
 * points serverPort at its own server and names the addresses to ask through setServerSource. The
 * number of queries that arrived then tells a cache hit, a refused name or a literal from a real
 * lookup.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "HttpTestPeers.h"
#include "backend/http/NameResolver.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"

namespace {

NameResolver::Options testOptions(quint16 port, int windowMs = 3'000)
{
    NameResolver::Options o;
    o.serverPort = port;
    o.serverWindowMs = windowMs;
    return o;
}

}  // namespace

TEST(NameResolver, QueryLayoutAndRefusedNames)
{
    const QByteArray q = NameResolver::buildQuery("ab.cde", 0x1234);
    // The header holds the id, flags 0100 (recursion desired) and one question; then come 02 "ab",
    // 03 "cde", a zero byte, type A and class IN. Below, a trailing dot adds nothing to the size.
    EXPECT_EQ(q.toHex(), QByteArray("123401000001000000000000") + "026162" + "03636465" + "00" + "00010001");
    EXPECT_EQ(NameResolver::buildQuery("ab.cde.", 1).size(), q.size());

    // A label may have 63 bytes and no more, because the two top bits of its length byte mark a
    // compression pointer.
    EXPECT_FALSE(NameResolver::buildQuery(QString(63, 'a') + ".example", 1).isEmpty());
    EXPECT_TRUE(NameResolver::buildQuery(QString(64, 'a') + ".example", 1).isEmpty());
    EXPECT_TRUE(NameResolver::buildQuery("a..example", 1).isEmpty());
    EXPECT_TRUE(NameResolver::buildQuery("", 1).isEmpty());
    EXPECT_TRUE(NameResolver::buildQuery(QString::fromUtf8("bücher.example"), 1).isEmpty());
    QStringList labels(5, QString(60, 'b'));  // 5 * 61 + 1 bytes: over the 255-byte limit of a name
    EXPECT_TRUE(NameResolver::buildQuery(labels.join('.'), 1).isEmpty());
}

TEST(NameResolver, AnswerParsing)
{
    const QByteArray query = NameResolver::buildQuery("api.example.test", 7);
    using S = TestDnsServer;
    EXPECT_EQ(NameResolver::parseAnswer(S::answer(query, 0, {S::cname("edge.cdn.test"), S::a("10.1.2.3"), S::a("10.1.2.4"), S::a("10.1.2.3")})),
              QStringList({"10.1.2.3", "10.1.2.4"}));
    EXPECT_TRUE(NameResolver::parseAnswer(S::answer(query, 3, {S::a("10.1.2.3")})).isEmpty());
    EXPECT_TRUE(NameResolver::parseAnswer(S::answer(query, 0, {})).isEmpty());
    EXPECT_TRUE(NameResolver::parseAnswer(S::answer(query, 0, {S::cname("only.alias.test")})).isEmpty());

    // Truncated replies end the parse with what was found so far.
    const QByteArray full = S::answer(query, 0, {S::a("10.0.0.1"), S::a("10.0.0.2")});
    EXPECT_EQ(NameResolver::parseAnswer(full.left(full.size() - 1)), QStringList({"10.0.0.1"}));
    // Every cut loses at least the last byte of the second record, so no length may give two
    // addresses.
    for (qsizetype n = 0; n < full.size(); ++n)
        EXPECT_LE(NameResolver::parseAnswer(full.left(n)).size(), 1);
}

TEST(NameResolver, LiteralsNeedNoQuery)
{
    TestDnsServer server([](const QByteArray&) { return QList<QByteArray>(); });
    NameResolver resolver(testOptions(server.port()));
    resolver.setServerSource([] { return QStringList{"127.0.0.1"}; });
    EXPECT_EQ(awaitTask(resolver.resolve("10.0.0.1")), QStringList({"10.0.0.1"}));
    EXPECT_EQ(awaitTask(resolver.resolve("::1")), QStringList({"::1"}));
    // The form is enough: 999 is no valid octet, yet the text is taken as a literal.
    EXPECT_TRUE(NameResolver::isIpLiteral("999.1.1.1"));
    EXPECT_FALSE(NameResolver::isIpLiteral("example.com"));
    EXPECT_EQ(server.queries(), 0);
}

TEST(NameResolver, CnameChainFromTheServerIsCached)
{
    FakeClock clock;
    TestDnsServer server([](const QByteArray& q) {
        using S = TestDnsServer;
        return QList<QByteArray>{S::answer(q, 0, {S::cname("a.cdn.test"), S::cname("b.cdn.test"), S::a("192.0.2.10"), S::a("192.0.2.11")})};
    });
    NameResolver resolver(testOptions(server.port()));
    resolver.setServerSource([] { return QStringList{"127.0.0.1"}; });
    EXPECT_EQ(awaitTask(resolver.resolve("api.example.test")), QStringList({"192.0.2.10", "192.0.2.11"}));
    // The answers carry a lifetime of 60 seconds, yet the result still comes from the cache at
    // exactly 120 seconds and is asked for again 1 ms later.
    clock.advanceMs(120'000);
    EXPECT_EQ(awaitTask(resolver.resolve("api.example.test")), QStringList({"192.0.2.10", "192.0.2.11"}));
    EXPECT_EQ(server.queries(), 1);
    clock.advanceMs(1);
    awaitTask(resolver.resolve("api.example.test"));
    EXPECT_EQ(server.queries(), 2);
}

TEST(NameResolver, WrongIdsAreIgnoredUntilTheRealAnswer)
{
    TestDnsServer server([](const QByteArray& q) {
        using S = TestDnsServer;
        // The first datagram carries the query's id plus one; a resolver that did not compare ids
        // would return 192.0.2.66.
        return QList<QByteArray>{S::answer(q, 0, {S::a("192.0.2.66")}, 1), S::answer(q, 0, {S::a("192.0.2.1")})};
    });
    NameResolver resolver(testOptions(server.port()));
    resolver.setServerSource([] { return QStringList{"127.0.0.1"}; });
    EXPECT_EQ(awaitTask(resolver.resolve("id.example.test")), QStringList({"192.0.2.1"}));
}

TEST(NameResolver, ErrorCodeCostsTheWindowThenTheNextServerAnswers)
{
    using S = TestDnsServer;
    TestDnsServer good([](const QByteArray& q) { return QList<QByteArray>{S::answer(q, 0, {S::a("192.0.2.7")})}; });
    // The resolver has one port for all servers, so this one binds the port of `good` on another
    // loopback address; `good` must exist first.
    TestDnsServer failing([](const QByteArray& q) { return QList<QByteArray>{S::answer(q, 3, {S::a("192.0.2.99")})}; },
                          QHostAddress("127.0.0.2"), good.port());
    ASSERT_TRUE(failing.bound());
    NameResolver resolver(testOptions(good.port(), 200));
    resolver.setServerSource([] { return QStringList{"127.0.0.2", "not-an-address", "127.0.0.1"}; });
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(awaitTask(resolver.resolve("rcode.example.test")), QStringList({"192.0.2.7"}));
    // The error reply does not end the wait early: the 200 ms window runs out before the next
    // server is asked. The bound is 190 to leave room for timer rounding.
    EXPECT_GE(timer.elapsed(), 190);
    EXPECT_EQ(failing.queries(), 1);
}

TEST(NameResolver, OverlongLabelsAreNeverSent)
{
    TestDnsServer server([](const QByteArray&) { return QList<QByteArray>(); });
    NameResolver::Options o = testOptions(server.port(), 100);
    o.systemLookupMs = 500;
    NameResolver resolver(o);
    resolver.setServerSource([] { return QStringList{"127.0.0.1"}; });
    // No query can be built for a 64-byte label, so nothing reaches the server, and the reserved
    // .invalid domain keeps the platform from finding an address either.
    EXPECT_TRUE(awaitTask(resolver.resolve(QString(64, 'x') + ".invalid")).isEmpty());
    EXPECT_EQ(server.queries(), 0);
}

TEST(NameResolver, PlatformLookupServesWhenNoServerIsConfigured)
{
    NameResolver resolver;
    const QStringList addresses = awaitTask(resolver.resolve("localhost"));
    ASSERT_FALSE(addresses.isEmpty());
    EXPECT_EQ(addresses[0], "127.0.0.1");
    bool seenOther = false;
    for (const QString& a : addresses) {
        const bool v4 = QHostAddress(a).protocol() == QAbstractSocket::IPv4Protocol;
        EXPECT_FALSE(v4 && seenOther) << "IPv4 after another family: " << a.toStdString();
        // Once another family has been seen the flag stays set, so any later IPv4 address fails
        // the check.
        seenOther = seenOther || !v4;
    }
}

TEST(NameResolver, WholeResolutionIsLimited)
{
    TestDnsServer silent([](const QByteArray&) { return QList<QByteArray>(); });
    NameResolver::Options o = testOptions(silent.port(), 5'000);
    // Far shorter than the 5-second server window, so only the total limit can end the wait within
    // the 2 seconds allowed below.
    o.totalMs = 150;
    NameResolver resolver(o);
    resolver.setServerSource([] { return QStringList{"127.0.0.1"}; });
    Log::clearCaptured();
    Log::setCapture(true);
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(awaitTask(resolver.resolve("slow.example.test")).isEmpty());
    EXPECT_LT(timer.elapsed(), 2'000);
    EXPECT_TRUE(Log::captured().contains("[NameResolver] Resolve timeout for slow.example.test"));
    Log::setCapture(false);
}
