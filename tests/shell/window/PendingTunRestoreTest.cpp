/*
 * Checks whether a saved TUN reconnect request is still accepted, which server node it points to
 * and which modes it asks for. The request is JSON text: accept judges its age, airport and shape,
 * and findNode, tunnelMode and routeMode then read the parsed record. The current time and the
 * airport id are passed in, so the results do not depend on the real clock.
 */
#include <gtest/gtest.h>

#include "shell/window/PendingTunRestore.h"

namespace {

constexpr qint64 kNow = 1'765'000'000'000LL;

ServerNode tunNode(const char* name, const char* address, const char* protocol, int port)
{
    ServerNode n;
    n.name = name;
    n.address = address;
    n.protocol = protocol;
    n.port = port;
    return n;
}

}  // namespace

TEST(PendingTunRestore, AgeAirportAndShapeRules)
{
    struct Case {
        QString text;
        bool accepted;
        const char* reasonStart;
    };
    const QString now = QString::number(kNow);
    // A request may be exactly 300000 ms (five minutes) old; one millisecond more is stale, also
    // when the time is quoted. A createdAt that is no integer is ignored: 1.5e3 read as
    // milliseconds would be far too old, yet it is accepted. A blank airport id counts as absent,
    // and blanks around an id are trimmed.
    const Case cases[] = {
        {QStringLiteral(R"({"createdAt":%1})").arg(kNow - 300000), true, ""},
        {QStringLiteral(R"({"createdAt":%1})").arg(kNow - 300001), false, "[RustCore] Ignoring stale"},
        {QStringLiteral(R"({"createdAt":"%1"})").arg(kNow - 300001), false, "[RustCore] Ignoring stale"},
        {R"({"createdAt":"soon"})", true, ""},
        {R"({"createdAt":1.5e3})", true, ""},
        {R"({})", true, ""},
        {R"({"airportId":"  "})", true, ""},
        {R"({"airportId":" AIR_1 "})", true, ""},
        {R"({"airportId":"AIR_2"})", false, "[RustCore] Ignoring pending TUN reconnect for different airport: AIR_2"},
        {R"([1,2])", false, ""},
        {R"("text")", false, ""},
        {R"({broken)", false, "[RustCore] Failed to parse pending TUN reconnect request: "},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        QString reason;
        EXPECT_EQ(bool(PendingTunRestore::accept(c.text, kNow, "AIR_1", &reason)), c.accepted);
        // Every string starts with "", so an empty expectation needs its own check that no reason
        // was written.
        if (*c.reasonStart)
            EXPECT_TRUE(reason.startsWith(QLatin1String(c.reasonStart))) << reason.toStdString();
        else
            EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
    }
}

TEST(PendingTunRestore, NodeMatchesByAddressProtocolAndPortThenName)
{
    const QList<ServerNode> nodes{tunNode("a", "x.example", "VLESS", 443), tunNode("y", "z.example", "vmess", 80)};
    auto find = [&](const char* json) {
        const auto n = PendingTunRestore::findNode(Json::parse(json), nodes);
        return n ? n->name : QStringLiteral("<none>");
    };
    EXPECT_EQ(find(R"({"address":"x.example","protocol":"vless","port":"443","name":"y"})"), "a");
    // Port 8443 rules out the first node, so the search falls back to the name and finds "y",
    // although that node has another address.
    EXPECT_EQ(find(R"({"address":"x.example","protocol":"vless","port":8443,"name":"y"})"), "y");
    EXPECT_EQ(find(R"({"address":"x.example","protocol":"vless","name":"nobody"})"), "a");  // any port
    // The protocol is matched without regard to case but the address is not, and no node has the
    // fallback name.
    EXPECT_EQ(find(R"({"address":"X.example","protocol":"vless","port":443,"name":"nobody"})"), "<none>");
}

TEST(PendingTunRestore, ModesFromTheRecord)
{
    EXPECT_EQ(PendingTunRestore::tunnelMode(Json::parse(R"({"tunnelMode":" tun "})")), TunnelMode::tun);
    // Only the exact lower-case word, once trimmed, means tun. Other text falls back to the system
    // proxy, while a blank gives no mode; an unknown route mode gives none either.
    EXPECT_EQ(PendingTunRestore::tunnelMode(Json::parse(R"({"tunnelMode":"TUN"})")), TunnelMode::systemProxy);
    EXPECT_FALSE(PendingTunRestore::tunnelMode(Json::parse(R"({"tunnelMode":"  "})")));
    EXPECT_EQ(PendingTunRestore::routeMode(Json::parse(R"({"routeMode":"global"})")), RouteMode::global);
    EXPECT_FALSE(PendingTunRestore::routeMode(Json::parse(R"({"routeMode":"Global"})")));
}
