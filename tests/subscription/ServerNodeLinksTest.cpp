#include <gtest/gtest.h>

#include "foundation/Errors.h"
#include "subscription/ServerNode.h"
#include "subscription/ShareLinks.h"

namespace {

std::string b64url(const std::string& text)
{
    return QByteArray::fromStdString(text)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::optional<ServerNode> readOne(const std::string& line)
{
    const auto nodes = shareLinks::parseShareLinks(std::string_view(line));
    if (nodes.size() != 1)
        return std::nullopt;
    return nodes.first();
}

struct LinkCase {
    std::string link;
    const char* name;
    const char* address;
    int port;
    const char* protocol;
    std::optional<QString> credential;
    std::optional<QString> network;
    std::optional<QString> security;
    const char* options;  // compact JSON in the written key order
};

class StandardLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(StandardLinks, ReadsFieldsAndOptionsInOrder)
{
    const LinkCase& c = GetParam();
    const auto node = readOne(c.link);
    ASSERT_TRUE(node) << c.link;
    EXPECT_EQ(node->name, QString::fromUtf8(c.name));
    EXPECT_EQ(node->address, QString::fromUtf8(c.address));
    EXPECT_EQ(node->port, c.port);
    EXPECT_EQ(node->protocol, QString::fromUtf8(c.protocol));
    EXPECT_EQ(node->credential, c.credential);
    EXPECT_EQ(node->network, c.network);
    EXPECT_EQ(node->security, c.security);
    EXPECT_EQ(node->alterId, std::nullopt);
    EXPECT_EQ(node->latencyMs, std::nullopt);
    EXPECT_EQ(node->options.dump(), c.options);
}

const std::string kSsUser = b64url("aes-256-gcm:pw");
const std::string kSsLegacy = b64url("chacha20-ietf-poly1305:pa:ss@Host.Example:8388");

INSTANTIATE_TEST_SUITE_P(
    Links, StandardLinks,
    ::testing::Values(
        LinkCase{"vless://uuid-1@Example.COM:8443?type=ws&security=tls&sni=sni.example&path=%2Fws&host=h.example"
                 "&allowInsecure=1&hr=2&tcp_fast_open=yes&path=%2Flast#My%20Node",
                 "My Node", "example.com", 8443, "vless", "uuid-1", "ws", std::nullopt,
                 R"({"uuid":"uuid-1","server":"example.com","port":8443,"security":"tls","sni":"sni.example",)"
                 R"("allowInsecure":true,"host":"h.example","path":"/last","handshakeRace":2,)"
                 R"("sockopt":{"tcpFastOpen":true}})"},
        // No port, no fragment: port 0 and the default name; an empty "type" still decides the network.
        LinkCase{"vless://u@h.example?type=&network=grpc&flow=&serviceName=&service_name=s", "vless", "h.example",
                 0, "vless", "u", "", std::nullopt, R"({"uuid":"u","server":"h.example","port":0,"flow":""})"},
        LinkCase{"vless://u@[2001:DB8::1]:443?security=reality&pbk=K&sid=&multi_mode=true&mode=auto&headerType=http",
                 "vless", "2001:db8::1", 443, "vless", "u", "tcp", std::nullopt,
                 R"({"uuid":"u","server":"2001:db8::1","port":443,"security":"reality","pbk":"K","sid":"",)"
                 R"("headerType":"http","multiMode":true,"mode":"auto"})"},
        // The password is percent-decoded; a flag that is no flag word writes nothing, even with "insecure".
        LinkCase{"trojan://p%40ss@t.example:443?peer=peer.example&allowInsecure=maybe&insecure=1#T", "T",
                 "t.example", 443, "trojan", "p@ss", "tcp", std::nullopt,
                 R"({"password":"p@ss","server":"t.example","port":443,"sni":"peer.example"})"},
        // An empty "sni" is taken and "peer" not consulted; a raw "@" in the password survives.
        LinkCase{"trojan://p@ss@t.example:1?sni=&peer=x&type=grpc&serviceName=svc&hr=x", "trojan", "t.example", 1,
                 "trojan", "p@ss", "grpc", std::nullopt,
                 R"({"password":"p@ss","server":"t.example","port":1,"sni":"","serviceName":"svc"})"},
        LinkCase{"ss://" + kSsUser + "@1.2.3.4:8388#SS1", "SS1", "1.2.3.4", 8388, "shadowsocks", "pw", std::nullopt,
                 "aes-256-gcm", R"({"password":"pw","method":"aes-256-gcm"})"},
        // SIP002 plain user info: escapes in the password are decoded.
        LinkCase{"ss://2022-blake3-aes-128-gcm:abc%2Bdef%3D@h.example:1", "shadowsocks", "h.example", 1,
                 "shadowsocks", "abc+def=", std::nullopt, "2022-blake3-aes-128-gcm",
                 R"({"password":"abc+def=","method":"2022-blake3-aes-128-gcm"})"},
        // Legacy form: colon kept in the password, host not case-folded, name between the first two "#".
        LinkCase{"ss://" + kSsLegacy + "#First#Second", "First", "Host.Example", 8388, "shadowsocks", "pa:ss",
                 std::nullopt, "chacha20-ietf-poly1305", R"({"password":"pa:ss","method":"chacha20-ietf-poly1305"})"},
        LinkCase{"hy2://secret@H.example:8443?peer=p.example&sni=s.example&insecure=0&obfs=salamander"
                 "&obfs-password=op#Hy",
                 "Hy", "h.example", 8443, "hysteria2", "secret", "udp", std::nullopt,
                 R"({"password":"secret","auth":"secret","server":"h.example","port":8443,"sni":"p.example",)"
                 R"("allowInsecure":false,"obfs":"salamander","obfs-password":"op"})"},
        // No port: the scheme's default, never 0.
        LinkCase{"hysteria2://s@h.example", "hysteria2", "h.example", 443, "hysteria2", "s", "udp", std::nullopt,
                 R"({"password":"s","auth":"s","server":"h.example","port":443})"},
        LinkCase{"hy2://s@h.example:0", "hysteria2", "h.example", 443, "hysteria2", "s", "udp", std::nullopt,
                 R"({"password":"s","auth":"s","server":"h.example","port":443})"},
        LinkCase{"wg://privkey%3D@wg.example?publicKey=pub&reserved=1,%202,x&mtu=abc&keepAlive=25"
                 "&allowed_ips=0.0.0.0/0",
                 "wireguard", "wg.example", 51820, "wireguard", "privkey=", std::nullopt, std::nullopt,
                 R"({"privateKey":"privkey=","secretKey":"privkey=","publicKey":"pub","endpoint":"wg.example:51820",)"
                 R"("address":"10.0.0.1/32","mtu":1420,"reserved":[1,2,0],"allowedIPs":"0.0.0.0/0","keepAlive":25})"},
        LinkCase{"wireguard://k@[fe80::1]:0?ip=10.1.0.2/32&mtu=1280&keepAlive=x", "wireguard", "fe80::1", 51820,
                 "wireguard", "k", std::nullopt, std::nullopt,
                 R"({"privateKey":"k","secretKey":"k","publicKey":null,"endpoint":"fe80::1:51820",)"
                 R"("address":"10.1.0.2/32","mtu":1280,"keepAlive":0})"},
        // The user info divides at its first colon; the second stays in the password.
        LinkCase{"tuic://uuid-a:pa:ss@t.example?alpn=h3,h2&udp=quic&disable_sni=1#Tu", "Tu", "t.example", 443,
                 "tuic", "uuid-a", std::nullopt, std::nullopt,
                 R"({"uuid":"uuid-a","password":"pa:ss","server":"t.example","port":443,"congestion_control":"cubic",)"
                 R"("alpn":"h3,h2","sni":"t.example","udp_relay_mode":"quic","disable_sni":true})"},
        // An escaped separating colon: with none as written, the decoded user info splits at its first.
        LinkCase{"tuic://uuid-b%3Ap%3Aw@t.example:1", "tuic", "t.example", 1, "tuic", "uuid-b", std::nullopt,
                 std::nullopt,
                 R"({"uuid":"uuid-b","password":"p:w","server":"t.example","port":1,"congestion_control":"cubic",)"
                 R"("alpn":"h3","sni":"t.example","udp_relay_mode":"native"})"},
        // A colon as written decides the split; an escaped one after it stays in the password.
        LinkCase{"tuic://uuid-c:p%3Aw@t.example:1", "tuic", "t.example", 1, "tuic", "uuid-c", std::nullopt,
                 std::nullopt,
                 R"({"uuid":"uuid-c","password":"p:w","server":"t.example","port":1,"congestion_control":"cubic",)"
                 R"("alpn":"h3","sni":"t.example","udp_relay_mode":"native"})"},
        LinkCase{"tuic://onlyuuid@t.example:10443?cc=bbr&peer=p.example&insecure=yes", "tuic", "t.example", 10443,
                 "tuic", "onlyuuid", std::nullopt, std::nullopt,
                 R"({"uuid":"onlyuuid","password":"","server":"t.example","port":10443,"congestion_control":"bbr",)"
                 R"("alpn":"h3","sni":"p.example","udp_relay_mode":"native","allowInsecure":true})"},
        LinkCase{"anytls://pw@A.example?fingerprint=chrome&sid=&type=ws&mark=9", "anytls", "a.example", 443, "anytls",
                 "pw", "ws", std::nullopt,
                 R"({"password":"pw","server":"a.example","port":443,"security":"tls","sni":"a.example",)"
                 R"("fp":"chrome","sid":"","sockopt":{"mark":9}})"},
        LinkCase{"anytls://pw@a.example:8443?security=reality&sni=&alpn=h2&handshake-race=3", "anytls", "a.example",
                 8443, "anytls", "pw", "tcp", std::nullopt,
                 R"({"password":"pw","server":"a.example","port":8443,"security":"reality","alpn":"h2",)"
                 R"("handshakeRace":3})"}));

TEST(StandardLinks, LinksThatAreNoValidUriGiveNoNode)
{
    for (const char* link : {"vless://u@h.example:44x3", "trojan://p@h.example:70000", "tuic://u@[::1",
                             "anytls://p@[zz::1]:1", "hy2://p@a:b:1", "ss://" /* nothing */,
                             "ss://bm9jb2xvbkBoOjE" /* "nocolon@h:1" */, "wg://k@h.example:-1"}) {
        EXPECT_TRUE(shareLinks::parseShareLinks(std::string_view(link)).isEmpty()) << link;
    }
    EXPECT_FALSE(ServerNode::fromLinkVless("trojan://p@h.example:1"));
}

TEST(StandardLinks, FragmentNamesDecodeUtf8AndKeepMalformedEscapes)
{
    EXPECT_EQ(readOne("trojan://p@h:1#%E9%A6%99%E6%B8%AF")->name, QString::fromUtf8("香港"));
    EXPECT_EQ(readOne("trojan://p@h:1#香港")->name, QString::fromUtf8("香港"));
    EXPECT_EQ(readOne("trojan://p@h:1#HK%zz+1")->name, QStringLiteral("HK%zz+1"));
}

std::string vmessLink(const std::string& json)
{
    return "vmess://" + b64url(json);
}

TEST(VmessLinks, CopiesTheObjectAndWritesNormalisedKeys)
{
    const auto node = ServerNode::fromLinkVmess(vmessLink(
        R"({"v":"2","ps":"VM","add":"v.example","port":"443","id":"id-1","aid":"0","scy":"auto","net":"grpc",)"
        R"("type":"none","host":"","path":"svc","tls":"tls","sni":"s.example"})"));
    EXPECT_EQ(node.name, "VM");
    EXPECT_EQ(node.address, "v.example");
    EXPECT_EQ(node.port, 443);
    EXPECT_EQ(node.protocol, "vmess");
    EXPECT_EQ(node.credential, QString("id-1"));
    EXPECT_EQ(node.alterId, QString("0"));
    EXPECT_EQ(node.network, QString("grpc"));
    EXPECT_EQ(node.security, QString("auto"));
    // The empty "host" stays as copied; the gRPC service name falls back to the path.
    EXPECT_EQ(node.options.dump(),
              R"({"v":"2","ps":"VM","add":"v.example","port":"443","id":"id-1","aid":"0","scy":"auto","net":"grpc",)"
              R"("type":"none","host":"","path":"svc","tls":"tls","sni":"s.example","serviceName":"svc"})");
}

TEST(VmessLinks, DefaultsAndLooseKinds)
{
    const auto node = ServerNode::fromLinkVmess(vmessLink(
        R"({"add":"v.example","port":443,"id":7,"host":["a"," b ",""],"multi_mode":"on","tls":true,)"
        R"("headers":{"X":"1"},"alpn":["h2"]})"));
    EXPECT_EQ(node.name, "Unknown");
    EXPECT_EQ(node.port, 443);
    EXPECT_EQ(node.credential, QString("7"));
    EXPECT_EQ(node.alterId, std::nullopt);
    EXPECT_EQ(node.network, QString("tcp"));
    EXPECT_EQ(node.security, QString("auto"));
    // "tls" true is no "tls" text: left as copied. "alpn" is written as its text form.
    EXPECT_EQ(node.options.dump(),
              R"({"add":"v.example","port":443,"id":7,"host":"a,b","multi_mode":"on","tls":true,)"
              R"("headers":{"X":"1"},"alpn":"[\"h2\"]","multiMode":true})");

    EXPECT_EQ(ServerNode::fromLinkVmess(vmessLink(R"({"port":443.0})")).port, 0);
    EXPECT_EQ(ServerNode::fromLinkVmess(vmessLink(R"({"port":"x"})")).port, 0);
    EXPECT_EQ(ServerNode::fromLinkVmess(vmessLink(R"({})")).port, 0);
}

TEST(VmessLinks, FailuresCarryTheWrappedText)
{
    const std::pair<std::string, QString> cases[] = {
        {"vless://x", "Failed to parse link: Invalid link format"},
        {vmessLink("[1,2]"), "Failed to parse link: Invalid JSON format"},
        {vmessLink(std::string(100, '[') + std::string(100, ']')), "Failed to parse link: Invalid JSON format"},
    };
    for (const auto& [line, text] : cases) {
        try {
            ServerNode::fromLinkVmess(line);
            ADD_FAILURE() << line;
        } catch (const GeneralError& e) {
            EXPECT_EQ(e.message(), text);
        }
    }
    EXPECT_THROW(ServerNode::fromLinkVmess(std::string_view("vmess://a")), GeneralError);
    EXPECT_THROW(ServerNode::fromLinkVmess(vmessLink("not json")), GeneralError);
    // parseShareLinks drops the line and keeps the rest.
    const auto nodes = shareLinks::parseShareLinks(vmessLink("[1]") + "\n" + vmessLink(R"({"ps":"ok"})"));
    ASSERT_EQ(nodes.size(), 1);
    EXPECT_EQ(nodes[0].name, "ok");
}

TEST(ServerNodeRecord, TextFormAndCopiesStartWithoutATag)
{
    ServerNode node;
    node.name = "HK";
    node.address = "h.example";
    node.port = 443;
    EXPECT_EQ(node.toString(), "HK (h.example:443)");
    node.outboundTagMemo.set("p_0123456789abcdef");
    node.latencyMs = -1;
    const ServerNode copy = node;
    EXPECT_FALSE(copy.outboundTagMemo.get().has_value());
    EXPECT_EQ(copy.latencyMs, -1);
    EXPECT_TRUE(copy.sameContentAs(node));
}

}  // namespace
