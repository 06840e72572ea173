/*
 * Checks that the DNS list of an applied airport configuration reaches two consumers, the name
 * resolver and the DNS part of the core configuration, through one installed wiring. A small UDP
 * server on the loopback address answers the resolver's query, which shows that the list is really
 * used and not just stored. The wiring also sets a process-wide source, so each test has to
 * uninstall it before the next one runs.
 */
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include "backend/http/NameResolver.h"
#include "backend/provider/AirportConfig.h"
#include "backend/provider/AirportService.h"
#include "common/TestSupport.h"
#include "foundation/Json.h"
#include "subscription/AirportDnsSource.h"
#include "subscription/AirportDnsWiring.h"
#include "subscription/ProxyConfig.h"

namespace {

AirportConfig configWithDns(const QStringList& servers)
{
    Json list = Json::array();
    for (const QString& s : servers)
        list.push_back(json::utf8(s));
    return AirportConfig::fromJson(Json{{"service_id", "AIRPORT_7B3D90A4E615"}, {"service_name", "Demo"}, {"dns_list", list}});
}

// Answers every A query on a loopback port with one fixed address and counts the queries.
class OneAnswerDns {
public:
    explicit OneAnswerDns(QByteArray address) : m_address(std::move(address))
    {
        // Port 0 lets the system pick a free port, which the fixture hands to the resolver through
        // port().
        m_socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] {
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = m_socket.receiveDatagram();
                ++queries;
                QByteArray reply = d.data();
                // The query is sent back as its own reply: 0x81 marks it as a response with
                // recursion desired, and 0x80 says recursion is available and no error occurred.
                reply[2] = char(0x81);
                reply[3] = char(0x80);
                reply[7] = 1;  // one answer, named by a pointer to the question
                // The record names offset 12 (0xc0 0x0c), where the question starts, then gives
                // type A, class IN, a lifetime of 0x3c = 60 seconds and 4 address bytes. The
                // explicit length 12 is needed because the literal contains zero bytes.
                reply += QByteArray("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12) + m_address;
                m_socket.writeDatagram(reply, d.senderAddress(), d.senderPort());
            }
        });
    }
    quint16 port() const { return m_socket.localPort(); }
    int queries = 0;

private:
    QByteArray m_address;
    QUdpSocket m_socket;
};

class AirportDnsWiringTest : public ::testing::Test {
protected:
    // The body of a destructor runs before the members are destroyed, so the wiring is gone while
    // the resolver and the service still exist.
    ~AirportDnsWiringTest() override { AirportDnsWiring::uninstall(resolver); }
    NameResolver::Options options() const
    {
        NameResolver::Options o;
        o.serverPort = dns.port();
        return o;
    }

    OneAnswerDns dns{QByteArray("\x0a\x01\x02\x03", 4)};  // 10.1.2.3
    // Must stay below dns: members are built in declaration order, and options() reads the port
    // that dns has bound.
    NameResolver resolver{options()};
    AirportService airport{nullptr, nullptr, nullptr};
};

}  // namespace

TEST_F(AirportDnsWiringTest, TheAppliedConfigurationsDnsListReachesTheResolverAndTheCoreConfiguration)
{
    AirportDnsWiring::install(airport, resolver);
    // Nothing applied yet: the resolver asks no server and the core configuration takes its fallback.
    EXPECT_TRUE(resolver.dnsServers().isEmpty());
    ASSERT_NE(AirportDnsSource::current(), nullptr);
    EXPECT_TRUE(AirportDnsSource::current()->dnsList().isEmpty());

    airport.applyConfig(configWithDns({"127.0.0.1", "127.0.0.9"}));
    EXPECT_EQ(resolver.dnsServers(), (QStringList{"127.0.0.1", "127.0.0.9"}));
    // The core's list gets "localhost" appended after the applied servers, while the resolver's
    // list does not.
    EXPECT_EQ(json::toStd(ProxyConfig::buildDns(false, RouteMode::global, std::nullopt)),
              R"({"sv":["127.0.0.1","127.0.0.9","localhost"],"qs":"v4"})");

    // The resolver really asks the listed server (a local one) before the platform's lookup, which would
    // have answered 127.0.0.1.
    EXPECT_EQ(runTask(resolver.resolve("localhost")), QStringList{"10.1.2.3"});
    EXPECT_EQ(dns.queries, 1);

    // A later configuration replaces the list at the next use.
    airport.applyConfig(configWithDns({"127.0.0.2"}));
    EXPECT_EQ(resolver.dnsServers(), QStringList{"127.0.0.2"});
    EXPECT_EQ(AirportDnsSource::current()->dnsList(), QStringList{"127.0.0.2"});
}

TEST(AirportDnsWiring, AServiceThatIsGoneLeavesBothListsEmpty)
{
    NameResolver resolver;
    {
        // The service dies at the end of this block while the wiring stays installed. Later reads
        // must notice that and give empty lists instead of reaching into the destroyed object.
        AirportService airport(nullptr, nullptr, nullptr);
        airport.applyConfig(configWithDns({"127.0.0.1"}));
        // Installed after the configuration was applied, the reverse of the test above; the list
        // arrives either way.
        AirportDnsWiring::install(airport, resolver);
        EXPECT_EQ(resolver.dnsServers(), QStringList{"127.0.0.1"});
    }
    EXPECT_TRUE(resolver.dnsServers().isEmpty());
    ASSERT_NE(AirportDnsSource::current(), nullptr);
    EXPECT_TRUE(AirportDnsSource::current()->dnsList().isEmpty());
    AirportDnsWiring::uninstall(resolver);
    // Uninstalling removes the source itself, whereas a service that is gone leaves a source with
    // nothing in it.
    EXPECT_EQ(AirportDnsSource::current(), nullptr);
}
