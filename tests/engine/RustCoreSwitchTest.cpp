/*
 * Connects the service to one node, then connects again with another node, setting or route mode,
 * and judges from captured log lines, the active outbound tag, the connected broadcasts and bytes
 * fetched through the HTTP port whether the session was kept or restarted. The first connect of a
 * session puts its node under the tag "p0"; a node swapped in later gets a tag derived from its
 * own data. Captured log lines pile up within a test, so they are cleared where an earlier phase
 * could have written the line being looked for. The last test opens no session and checks two
 * static functions on a table of nodes.
 */
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include "RustCoreFixture.h"
#include "foundation/SettingsService.h"
#include "subscription/CompactOutbound.h"

namespace {

// The in-place switch against the stand-in core: the session keeps its ports, proxy and core; only
// the outbound that carries the traffic changes.
class RustCoreSwitchTest : public RustCoreFixture {
protected:
    // The factor scales the service's time-outs: at 0.05 a limit of 30 s runs out after 1.5 s.
    RustCoreSwitchTest() : RustCoreFixture(0.05) {}

    // Port and password differ from node A as well as the name. A node with just another name
    // counts as the same outbound, and connecting to it would be a no-op instead of a switch.
    static ServerNode nodeB()
    {
        ServerNode node = trojanNode(QStringLiteral("Node B"));
        node.port = 8443;
        node.credential = QStringLiteral("b-password");
        return node;
    }

    // Bytes the core counted per outbound tag, from its embedded traffic daemon.
    Json perTagCounters()
    {
        // A negative port means the daemon is not listening yet, so it is started on first use and
        // found running by later calls.
        int port = m_core->coredListeningPort();
        if (port < 0)
            port = m_core->coredStart();
        // NoProxy keeps this request off the core, so reading the counters adds nothing to them.
        const QByteArray body = fetchThrough(QNetworkProxy(QNetworkProxy::NoProxy),
                                             QStringLiteral("http://127.0.0.1:%1/api/v1/traffic").arg(port));
        const auto doc = json::parse(QString::fromUtf8(body));
        // A reply that does not parse or has no such key gives an empty object, so the caller's
        // contains check fails with a readable dump.
        return doc && doc->contains("per_tag") ? (*doc)["per_tag"] : Json::object();
    }
};

TEST_F(RustCoreSwitchTest, SwitchesToAnotherNodeInPlaceAndTheTrafficIsCountedUnderItsTag)
{
    const ServerNode a = trojanNode(QStringLiteral("Node A"));
    const ServerNode b = nodeB();
    ASSERT_TRUE(runTask(m_service->connect(a)));
    // Computed from the node alone, so it is known before the switch and does not depend on what
    // the service reports.
    const QString tagB = outboundTagForNode(b);

    ASSERT_TRUE(runTask(m_service->connect(b)));
    // The new outbound is first registered in the running core and then selected, both without a
    // stop.
    EXPECT_TRUE(logged("path=swap+set"));
    EXPECT_FALSE(logged("disconnecting current session first"));
    EXPECT_EQ(m_service->activeOutboundTag(), tagB);
    EXPECT_EQ(m_service->lastNode()->name, "Node B");
    EXPECT_TRUE(m_service->connected());
    EXPECT_EQ(rawCoreState(), 1);
    // One broadcast per connect and no false between them: listeners never see the session go
    // down.
    EXPECT_EQ(m_broadcasts, (QList<bool>{true, true}));

    LocalHttpServer page("switched");
    const QNetworkProxy viaCore(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(m_httpPort));
    // By name: loopback addresses are always routed direct, a name goes to the active outbound.
    const QString byName = QStringLiteral("http://localhost:%1/page").arg(page.port());
    EXPECT_EQ(fetchThrough(viaCore, byName), QByteArray("switched"));
    // Read after the page has come through, so the eight bytes of its body are among what the tag
    // has to show.
    const Json counters = perTagCounters();
    ASSERT_TRUE(counters.contains(tagB.toStdString())) << counters.dump();
    EXPECT_GT(counters[tagB.toStdString()]["download_bytes"].get<long long>(), 0);

    // Back to A: the core still holds A's outbound only under "p0", so that is a swap too; then B again
    // is already registered and takes the fast path.
    ASSERT_TRUE(runTask(m_service->connect(a)));
    // The first switch to B logged a swap. Clearing makes sure that the line matched below comes
    // from the last connect, where nothing is swapped and the swap time is therefore 0.
    Log::clearCaptured();
    ASSERT_TRUE(runTask(m_service->connect(b)));
    EXPECT_TRUE(logged("path=set-fast-path swap_ms=0"));
    EXPECT_EQ(m_service->activeOutboundTag(), tagB);
}

TEST_F(RustCoreSwitchTest, ANodeThatDiffersOnlyInItsPasswordIsApplied)
{
    const ServerNode a = trojanNode(QStringLiteral("Node A"));
    ASSERT_TRUE(runTask(m_service->connect(a)));
    // Name, address and port stay equal, so a comparison that left out the credential would take
    // this for the node in use and keep the old password running.
    ServerNode changed = a;
    changed.credential = QStringLiteral("rotated-password");

    ASSERT_TRUE(runTask(m_service->connect(changed)));
    EXPECT_FALSE(logged("same node, no-op"));
    EXPECT_TRUE(logged("path=swap+set"));
    EXPECT_EQ(m_service->activeOutboundTag(), outboundTagForNode(changed));
    EXPECT_EQ(m_service->lastNode()->credential, QStringLiteral("rotated-password"));
}

TEST_F(RustCoreSwitchTest, TheNodeInUseIsANoOpWithoutABroadcast)
{
    const ServerNode a = trojanNode(QStringLiteral("Node A"));
    ASSERT_TRUE(runTask(m_service->connect(a)));
    ServerNode renamed = a;
    renamed.name = QStringLiteral("Same outbound, other name");

    ASSERT_TRUE(runTask(m_service->connect(renamed)));
    EXPECT_TRUE(logged("In-place switch: same node, no-op"));
    // Still the tag of the first connect, not one derived from the node: the no-op left the core's
    // selection alone.
    EXPECT_EQ(m_service->activeOutboundTag(), "p0");
    EXPECT_EQ(m_broadcasts, (QList<bool>{true}));
}

TEST_F(RustCoreSwitchTest, AChangedRouteModeReconnectsEvenForTheSameNode)
{
    const ServerNode a = trojanNode(QStringLiteral("Node A"));
    ASSERT_TRUE(runTask(m_service->connect(a, RouteMode::rule)));

    ASSERT_TRUE(runTask(m_service->connect(a, RouteMode::global)));
    // The mode is compared before the node. Otherwise the equal node would end as a no-op and the
    // new mode would be lost.
    EXPECT_TRUE(logged("In-place switch refused: routeMode rule → global requires full restart"));
    EXPECT_FALSE(logged("same node, no-op"));
    EXPECT_TRUE(logged("disconnecting current session first"));
    EXPECT_EQ(m_service->routeMode(), RouteMode::global);
    EXPECT_EQ(m_broadcasts, (QList<bool>{true, false, true}));

    // Started in global mode, the next switch goes in place again.
    Log::clearCaptured();
    // No mode is passed here, and the swap shows that this does not count as a change away from
    // global.
    ASSERT_TRUE(runTask(m_service->connect(nodeB())));
    EXPECT_TRUE(logged("path=swap+set"));
}

TEST_F(RustCoreSwitchTest, AFailedSwapFallsBackToAFullRestart)
{
    ASSERT_TRUE(runTask(m_service->connect(trojanNode(QStringLiteral("Node A")))));
    // Set after the first connect, so the fault meets just the swap that the second connect tries.
    setFault("SWAP_FAIL", "-1");

    ASSERT_TRUE(runTask(m_service->connect(nodeB())));
    EXPECT_TRUE(logged("In-place switch: swapOutbound failed (code=-1"));
    EXPECT_TRUE(logged("disconnecting current session first"));
    // The restart loads Node B as the first node of a new session, so "p0" now stands for B. The
    // tag alone could not tell the two nodes apart, hence the name check that follows.
    EXPECT_EQ(m_service->activeOutboundTag(), "p0");
    EXPECT_EQ(m_service->lastNode()->name, "Node B");
    EXPECT_TRUE(m_service->connected());
}

// A session open through the core while a switch runs: a tunnel through the HTTP inbound to a loopback
// server asked for by name (so it goes through the active outbound), carrying bytes both ways. With the hard
// cutover the switch cuts it; without, it carries on through the outbound it was opened on.
TEST_F(RustCoreSwitchTest, HardCutoverAbortsTheSessionsOfThePreviousTag)
{
    // Both passes do the same up to the switch. Each ends with a disconnect, so the next one
    // starts a fresh session whose node is again under "p0".
    const struct {
        bool hardCutover;
        bool cut;
    } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hardCutover ? "hard cutover" : "no hard cutover");
        Log::clearCaptured();
        runTask(SettingsService::instance().setHardCutoverOnSwitch(c.hardCutover));
        ASSERT_TRUE(runTask(m_service->connect(trojanNode(QStringLiteral("Node A")))));
        ASSERT_EQ(m_service->activeOutboundTag(), "p0");

        QTcpServer upstream;
        ASSERT_TRUE(upstream.listen(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, quint16(m_httpPort));
        ASSERT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
        client.write(QStringLiteral("CONNECT localhost:%1 HTTP/1.1\r\nHost: localhost:%1\r\n\r\n")
                         .arg(upstream.serverPort()).toLatin1());
        // The reply may arrive in pieces, so it is gathered until the blank line that ends its
        // header.
        QByteArray head;
        ASSERT_TRUE(waitUntil([&] {
            head += client.readAll();
            return head.contains("\r\n\r\n");
        })) << head.toStdString();
        ASSERT_TRUE(head.startsWith("HTTP/1.1 200")) << head.toStdString();
        ASSERT_TRUE(waitUntil([&] { return upstream.hasPendingConnections(); }));
        QTcpSocket* served = upstream.nextPendingConnection();
        // Bytes through the tunnel: a session relaying under the node's tag.
        const auto carries = [&](const QByteArray& bytes) {
            served->write(bytes);
            QByteArray got;
            // A closed client ends the wait early, so a cut tunnel is reported without sitting out
            // the five seconds. The result of the wait is not used; the comparison below decides.
            waitUntil([&] {
                got += client.readAll();
                return got.size() >= bytes.size() || client.state() != QAbstractSocket::ConnectedState;
            }, std::chrono::seconds(5));
            return got == bytes;
        };
        // Proves that the tunnel relays before the switch, so a later silence is due to the
        // switch.
        ASSERT_TRUE(carries("before"));

        ASSERT_TRUE(runTask(m_service->connect(nodeB())));
        // A fallback to a full restart would cut the tunnel too, so the in-place path has to be
        // certain before the cut is judged.
        ASSERT_TRUE(logged("path=swap+set"));
        if (c.cut) {
            EXPECT_TRUE(logged("[InPlaceSwap] Hard-cutover aborted 1 session(s) on previous tag \"p0\""));
            EXPECT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }))
                << "the session of the previous node still runs";
            // The cut has to reach both ends, the client's socket and the one on the server's
            // side.
            EXPECT_TRUE(waitUntil([&] { return served->state() == QAbstractSocket::UnconnectedState; }));
        } else {
            EXPECT_FALSE(logged("Hard-cutover"));
            EXPECT_TRUE(carries("after")) << "a switch without the hard cutover cut the session";
        }
        client.abort();
        ASSERT_TRUE(runTask(m_service->disconnect()));
    }
}

TEST_F(RustCoreSwitchTest, LatencyBucketsAndRealityDetection)
{
    struct Case {
        QString protocol;
        Json options;
        // The security may stand in this field or in the options. The first two rows show that
        // either place is enough and that upper case counts as well.
        std::optional<QString> security;
        bool reality;
        QString bucket;
    };
    // Reality moves vless from 80-150ms to 150-250ms, while a protocol without a bucket of its
    // own, here vmess, gives "unknown".
    const std::vector<Case> cases = {
        {"vless", Json{{"security", "REALITY"}}, std::nullopt, true, "150-250ms"},
        {"vless", Json::object(), QStringLiteral("reality"), true, "150-250ms"},
        {"vless", Json::object(), QStringLiteral("tls"), false, "80-150ms"},
        {"wg", Json::object(), std::nullopt, false, "20-50ms"},
        {"ssr", Json::object(), std::nullopt, false, "200-300ms"},
        {"hy2", Json::object(), std::nullopt, false, "100-200ms"},
        {"vmess", Json::object(), std::nullopt, false, "unknown"},
    };
    for (const Case& c : cases) {
        ServerNode node = trojanNode();
        node.protocol = c.protocol;
        node.options = c.options;
        node.security = c.security;
        EXPECT_EQ(RustCore::isRealityNode(node), c.reality) << c.protocol.toStdString();
        EXPECT_EQ(RustCore::expectedLatencyBucket(node), c.bucket) << c.protocol.toStdString();
    }
}

}  // namespace
