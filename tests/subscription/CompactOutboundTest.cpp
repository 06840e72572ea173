/*
 * Pins the exact text that compactOutboundForNode builds from a ServerNode, and the tags hashed
 * from that text. The golden tests build a node with makeNode, turn the entry into text with
 * json::toStd and compare it with a literal, so key order and left-out keys count as much as
 * values. The refusal tests check the OutboundBuildError raised for bad options. The tag tests go
 * on from the entry to its SHA-256 tag, the memo each node keeps of it, and the packed form. An
 * intended change to an entry's text therefore also changes the tag literals further down.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "subscription/CompactOutbound.h"
#include "subscription/OutboundBuildError.h"

namespace {

// Keeps null and empty apart: nullptr becomes an absent value, while "" becomes a present but
// empty string.
std::optional<QString> maybe(const char* s) { return s ? std::optional<QString>(s) : std::nullopt; }

// Builds a node from plain literals. Only credential, network, security and alterId may be
// nullptr, since they go through maybe(); protocol and address are needed, and options must be
// valid JSON because it is parsed here. The options text is read before the call returns, so a
// caller may pass the c_str() of a local string.
ServerNode makeNode(const char* protocol, const char* address, int port, const char* credential, const char* options,
                    const char* network = nullptr, const char* security = nullptr, const char* alterId = nullptr)
{
    ServerNode n;
    // The name shows up in none of the expected texts, so nodes that differ only in name are meant
    // to give the same entry.
    n.name = "test";
    n.protocol = protocol;
    n.address = address;
    n.port = port;
    n.credential = maybe(credential);
    n.network = maybe(network);
    n.security = maybe(security);
    n.alterId = maybe(alterId);
    n.options = Json::parse(options);
    return n;
}

// One row of a golden table: the label is printed on a mismatch, and expected is the whole compact
// text, compared byte for byte with no tolerance for key order or spacing.
struct GoldenCase {
    const char* label;
    ServerNode node;
    const char* expected;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. An exception
// from the builder is not caught here and ends the whole table.
void expectGolden(const std::vector<GoldenCase>& cases)
{
    for (const GoldenCase& c : cases)
        EXPECT_EQ(json::toStd(compactOutboundForNode(c.node)), c.expected) << c.label;
}

// Returns the message of the build error, or the text "no error" when the build succeeds, so a
// refusal that stops happening shows up as a readable mismatch. Exceptions of other types pass
// through to the test framework.
QString buildError(const ServerNode& node)
{
    try {
        compactOutboundForNode(node);
    } catch (const OutboundBuildError& e) {
        return e.message();
    }
    return "no error";
}

}  // namespace

TEST(CompactOutbound, VmessEntries)
{
    // Lists given as text are split at commas, trimmed, and lose their blank parts: " a.com,
    // ,b.com " gives ["a.com","b.com"] for h2, while ws and xhttp keep the host as one string. An
    // alter id of "64" becomes the number 64 and "x" becomes 0. An empty ws path becomes "/", and
    // without a host there is no hd object. An absent network is written as tcp.
    expectGolden({
        {"ws with tls",
         makeNode("vmess", "v.example.com", 443, "11111111-2222-3333-4444-555555555555",
                  R"({"path":"/ray","host":"cdn.example.com","tls":"tls","sni":"v.example.com","alpn":"h2, http/1.1","fp":"chrome"})",
                  "ws", nullptr, "0"),
         R"({"c":"a1","s":{"vn":[{"a":"v.example.com","p":443,"us":[{"i":"11111111-2222-3333-4444-555555555555","ai":0,"sc":"auto"}]}]},"ss":{"n":"ws","ws":{"pa":"/ray","hd":{"h":"cdn.example.com"}},"sc":"tls","ts":{"sn":"v.example.com","al":["h2","http/1.1"],"fp":"chrome"}}})"},
        {"defaults: no network, alter id no number, no credential",
         makeNode("vmess", "1.2.3.4", 80, nullptr, "{}", nullptr, nullptr, "x"),
         R"({"c":"a1","s":{"vn":[{"a":"1.2.3.4","p":80,"us":[{"i":"","ai":0,"sc":"auto"}]}]},"ss":{"n":"tcp"}})"},
        {"ws with empty path, cipher and alter id",
         makeNode("vmess", "h", 1, "id", R"({"path":""})", "ws", "aes-128-gcm", "64"),
         R"({"c":"a1","s":{"vn":[{"a":"h","p":1,"us":[{"i":"id","ai":64,"sc":"aes-128-gcm"}]}]},"ss":{"n":"ws","ws":{"pa":"/"}}})"},
        {"grpc, boolean tls gives no tls part, multi mode as the text true",
         makeNode("vmess", "g", 443, "id", R"({"tls":true,"serviceName":"svc","multiMode":"true"})", "grpc"),
         R"({"c":"a1","s":{"vn":[{"a":"g","p":443,"us":[{"i":"id","ai":0,"sc":"auto"}]}]},"ss":{"n":"grpc","gr":{"svn":"svc","mm":true}}})"},
        {"h2 host list, keep-alive socket option",
         makeNode("vmess", "h", 443, "id", R"({"host":" a.com, ,b.com ","path":"/p","tcpKeepAliveInterval":15})", "h2"),
         R"({"c":"a1","s":{"vn":[{"a":"h","p":443,"us":[{"i":"id","ai":0,"sc":"auto"}]}]},"ss":{"n":"h2","ht":{"pa":"/p","host":["a.com","b.com"]},"so":{"tcpKeepAliveInterval":15}}})"},
        {"xhttp with headers and mode",
         makeNode("vmess", "x", 443, "id", R"({"host":"x.com","headers":{"User-Agent":"ua"},"mode":"packet-up"})", "xhttp"),
         R"({"c":"a1","s":{"vn":[{"a":"x","p":443,"us":[{"i":"id","ai":0,"sc":"auto"}]}]},"ss":{"n":"xhttp","xhttpSettings":{"path":"/","host":"x.com","headers":{"User-Agent":"ua"},"mode":"packet-up"}}})"},
    });
}

// Goes through vless with grpc to read the flag. Booleans and texts both work, and a text that is
// not understood counts as false instead of raising an error. Null behaves like an absent option
// and writes no mm key.
TEST(CompactOutbound, GrpcMultiModeFlagIsReadLoosely)
{
    struct Case {
        // A raw JSON fragment, not a plain string: the inner quotes decide whether the option is a
        // boolean or a text.
        const char* value;
        const char* expected;  // the "gr" object
    } cases[] = {
        {"true", R"({"mm":true})"},     {"\"true\"", R"({"mm":true})"}, {"\"1\"", R"({"mm":true})"},
        {"\"off\"", R"({"mm":false})"}, {"false", R"({"mm":false})"},  {"\"junk\"", R"({"mm":false})"},
        {"null", R"({})"},
    };
    for (const Case& c : cases) {
        // Splices the fragment in as the value, so "\"1\"" yields {"multiMode":"1"}.
        const std::string options = std::string(R"({"multiMode":)") + c.value + "}";
        const Json entry = compactOutboundForNode(makeNode("vless", "g", 1, "id", options.c_str(), "grpc"));
        // Compares only the gr part, so this test is unaffected by changes elsewhere in the entry.
        // The null row expects an empty object, which means gr is written even when it has nothing
        // to hold.
        EXPECT_EQ(json::toStd(entry["ss"]["gr"]), c.expected) << c.value;
    }
}

TEST(CompactOutbound, VlessEntries)
{
    // The host option is used differently by each part. The http disguise splits "h1.com,h2.com"
    // into two names, but the reality server name takes the text unsplit when sni is absent; with
    // sni present, sni wins and host serves only the ws header. A boolean tls does turn TLS on
    // here, unlike for vmess. Reality writes ais and sh even when they are false, whereas plain
    // tls leaves out ts when no TLS option is set.
    expectGolden({
        {"reality without sni takes the whole host text, empty alpn gives an empty list",
         makeNode("vless", "r.example.com", 443, "uuid-1",
                  R"({"security":"reality","host":"a.com, b.com","pbk":"PUBKEY","sid":"ab12","fp":"chrome","flow":"xtls-rprx-vision","alpn":""})",
                  "tcp"),
         R"({"c":"a2","s":{"vn":[{"a":"r.example.com","p":443,"us":[{"i":"uuid-1","en":"none","fl":"xtls-rprx-vision"}]}]},"ss":{"n":"tcp","tc":{"hdr":{"tp":"none"}},"sc":"reality","rs":{"sn":"a.com, b.com","fp":"chrome","pk":"PUBKEY","si":"ab12","ais":false,"sh":false,"al":[]}}})"},
        {"http header disguise, boolean tls, mark",
         makeNode("vless", "10.0.0.1", 8443, "u2",
                  R"({"encryption":"none","headerType":"http","host":"h1.com,h2.com","path":"/a","tls":true,"sni":"s.com","mark":255})",
                  "tcp"),
         R"({"c":"a2","s":{"vn":[{"a":"10.0.0.1","p":8443,"us":[{"i":"u2","en":"none"}]}]},"ss":{"n":"tcp","tc":{"hdr":{"tp":"http","rq":{"hd":{"h":["h1.com","h2.com"]},"pa":["/a"]}}},"sc":"tls","ts":{"sn":"s.com"},"so":{"mark":255}}})"},
        {"reality with sni, insecure and handshake race",
         makeNode("vless", "r", 443, "u", R"({"security":"reality","sni":"s.com","host":"h.com","allowInsecure":true,"handshakeRace":3,"spx":"/x"})",
                  "ws"),
         R"({"c":"a2","s":{"vn":[{"a":"r","p":443,"us":[{"i":"u","en":"none"}]}]},"ss":{"n":"ws","ws":{"pa":"/","hd":{"h":"h.com"}},"sc":"reality","rs":{"sn":"s.com","sx":"/x","handshakeRace":3,"ais":true,"sh":false}}})"},
        {"security tls with nothing to say writes no ts",
         makeNode("vless", "p", 80, "u", R"({"security":"tls"})"),
         R"({"c":"a2","s":{"vn":[{"a":"p","p":80,"us":[{"i":"u","en":"none"}]}]},"ss":{"n":"tcp","tc":{"hdr":{"tp":"none"}},"sc":"tls"}})"},
    });
}

TEST(CompactOutbound, TrojanEntries)
{
    // TLS is the floor for this protocol: "none" and an absent security both give tls, and only
    // reality replaces it. The server name is sought in order: sni, then the first trimmed host
    // name (" h1.com , h2.com" gives h1.com), then the node's address. Unlike vless, reality also
    // takes just the first host. In the text sc comes before ws or tc, where vless writes it after
    // them. A missing credential becomes an empty pw.
    expectGolden({
        {"security none still writes tls; server name from the first host",
         makeNode("trojan", "t.example.com", 443, "pw", R"({"security":"none","host":" h1.com , h2.com","allowInsecure":true})"),
         R"({"c":"a3","s":{"sv":[{"a":"t.example.com","p":443,"pw":"pw"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"h1.com","ais":true}}})"},
        {"ws with sni, alpn and fingerprint",
         makeNode("trojan", "t", 443, "pw", R"({"path":"","sni":"x.com","alpn":"h2","fp":"safari"})", "ws"),
         R"({"c":"a3","s":{"sv":[{"a":"t","p":443,"pw":"pw"}]},"ss":{"n":"ws","sc":"tls","ws":{"pa":"/"},"ts":{"sn":"x.com","al":["h2"],"fp":"safari"}}})"},
        {"reality takes the first host name; header type on tcp",
         makeNode("trojan", "t", 443, nullptr, R"({"security":"reality","host":"a.com, b.com","pbk":"K","skip-cert-verify":true,"headerType":"none"})",
                  "tcp"),
         R"({"c":"a3","s":{"sv":[{"a":"t","p":443,"pw":""}]},"ss":{"n":"tcp","sc":"reality","tc":{"hdr":{"tp":"none"}},"rs":{"sn":"a.com","pk":"K","ais":true,"sh":false}}})"},
        {"no sni and no host: the address",
         makeNode("trojan", "addr.example", 443, "pw", "{}"),
         R"({"c":"a3","s":{"sv":[{"a":"addr.example","p":443,"pw":"pw"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"addr.example"}}})"},
    });
}

TEST(CompactOutbound, OtherProtocols)
{
    // Rows that set several sources for one value fix the precedence: the hysteria2 password beats
    // auth and then the credential, the wireguard secretKey beats privateKey and the credential,
    // and the tuic uuid beats the credential. "security":"none" becomes tls for anytls but stays
    // none for lurmond. Values of the wrong shape are dropped in some places, such as a text for
    // reserved or h2ProfileSpec. For lurmond, the top-level cover-traffic "on" wins over the
    // nested "off", and the text "yes" for tcpNoDelay becomes true. An unknown protocol gives an
    // empty object, not an error.
    expectGolden({
        {"shadowsocks without a method",
         makeNode("shadowsocks", "s.example.com", 8388, "secret", R"({"password":"secret"})"),
         R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"s.example.com","p":8388,"pw":"secret","m":"aes-128-gcm","ut":true}]}})"},
        {"shadowsocks with a method",
         makeNode("shadowsocks", "s", 1, "pw", "{}", nullptr, "chacha20-ietf-poly1305"),
         R"({"c":"a4","s":{"m":"chacha20-ietf-poly1305","sv":[{"a":"s","p":1,"pw":"pw","m":"chacha20-ietf-poly1305","ut":true}]}})"},
        {"hysteria2 password over auth, empty up dropped",
         makeNode("hysteria2", "h.example.com", 443, "cred",
                  R"({"password":"p1","auth":"a1","sni":"h.com","up":"","down":"100 Mbps","allowInsecure":true})", "udp"),
         R"({"c":"a5","s":{"v":2,"a":"h.example.com","p":443},"ss":{"n":"hysteria","sc":"tls","hy":{"v":2,"au":"p1","cg":"bbr","down":"100 Mbps"},"ts":{"sn":"h.com","ais":true}}})"},
        {"hysteria2 falls back to the credential",
         makeNode("hysteria2", "h", 443, "cred", R"({"congestion":"brutal"})"),
         R"({"c":"a5","s":{"v":2,"a":"h","p":443},"ss":{"n":"hysteria","sc":"tls","hy":{"v":2,"au":"cred","cg":"brutal"}}})"},
        {"wireguard defaults, text reserved dropped, IPv6 endpoint without brackets",
         makeNode("wireguard", "2001:db8::1", 51820, "PRIV", R"({"publicKey":"PUB","reserved":"1,2,3"})"),
         R"({"c":"a6","s":{"sk":"PRIV","a":["10.0.0.1/32"],"pr":[{"ep":"2001:db8::1:51820","pk":"PUB"}],"mt":1420}})"},
        {"wireguard with everything",
         makeNode("wireguard", "w.example.com", 51820, "PRIV",
                  R"({"secretKey":"SK","privateKey":"PK2","publicKey":"PUB","address":["10.0.0.2/32","fd00::2/128"],"mtu":1280,"keepAlive":25,"allowedIPs":"0.0.0.0/0, ::/0","reserved":[1,2,3]})"),
         R"({"c":"a6","s":{"sk":"SK","a":["10.0.0.2/32","fd00::2/128"],"pr":[{"ep":"w.example.com:51820","pk":"PUB","ka":25,"aip":["0.0.0.0/0","::/0"]}],"mt":1280,"rv":[1,2,3]}})"},
        {"tuic defaults",
         makeNode("tuic", "q.example.com", 443, "UUID", "{}"),
         R"({"c":"a7","s":{"sv":[{"a":"q.example.com","p":443,"ui":"UUID","pw":"","cc":"cubic","ur":"native"}]},"ss":{"sc":"tls","ts":{"sn":"q.example.com","al":["h3"]}}})"},
        {"tuic with everything: al before ais",
         makeNode("tuic", "q", 443, "cred",
                  R"({"uuid":"U","password":"P","congestion_control":"bbr","udp_relay_mode":"quic","sni":"s.com","alpn":"h3, h3-29","allowInsecure":true,"handshakeRace":2})"),
         R"({"c":"a7","s":{"sv":[{"a":"q","p":443,"ui":"U","pw":"P","cc":"bbr","ur":"quic"}]},"ss":{"sc":"tls","ts":{"sn":"s.com","al":["h3","h3-29"],"ais":true,"handshakeRace":2}}})"},
        {"anytls security none still tls",
         makeNode("anytls", "a.example.com", 443, "pw", R"({"security":"none","sni":"a.com"})"),
         R"({"c":"anytls","s":{"sv":[{"a":"a.example.com","p":443,"pw":"pw"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"a.com"}}})"},
        {"anytls reality",
         makeNode("anytls", "a", 443, "pw", R"({"security":"reality","sni":"r.com","pbk":"K","sid":"01","alpn":["h2"," "]})", "tcp"),
         R"({"c":"anytls","s":{"sv":[{"a":"a","p":443,"pw":"pw"}]},"ss":{"n":"tcp","sc":"reality","rs":{"sn":"r.com","pk":"K","si":"01","ais":false,"sh":false,"al":["h2"]}}})"},
        {"lurmond security none, h2 profile given as text dropped",
         makeNode("lurmond", "l.example.com", 443, "pw", R"({"security":"none","sni":"l.com","ticket":"T","h2ProfileSpec":"text"})"),
         R"({"c":"lurmond","s":{"address":"l.example.com","port":443,"password":"pw","serverName":"l.com","ticket":"T"},"ss":{"n":"tcp","sc":"none"}})"},
        {"lurmond socket options and extras",
         makeNode("lurmond", "l", 443, "pw",
                  R"({"sockopt":{"tcpFastOpen":true,"mark":3,"tcpNoDelay":"yes"},"cover-traffic":"on","lurmond":{"coverTraffic":"off","persona":"p"},"h2ProfileSpec":{"id":1}})"),
         R"({"c":"lurmond","s":{"address":"l","port":443,"password":"pw","h2ProfileSpec":{"id":1}},"ss":{"n":"tcp","sc":"tls","so":{"mark":3,"tcpNoDelay":true},"lurmond":{"coverTraffic":"on","persona":"p"}}})"},
        {"unknown protocol", makeNode("socks", "s", 1080, nullptr, "{}"), "{}"},
    });
}

TEST(CompactOutbound, VesprinEntry)
{
    // The unpadded base64url key of 43 characters holds 32 bytes and comes out as 64 hex digits.
    // The shortId "ABCD" is already hex, so it is lowercased, not decoded. Number texts such as
    // "4" and "3" become integers, but the endpoint port "8443" is not used and the node's 443 is
    // written. An explicit null stays null, an empty transport_pref is filled with udp and tcp,
    // and 0rtt_enabled given as text is left out.
    const ServerNode node = makeNode("vesprin", "v.example.com", 443, "", R"({
        "endpoint": {"domain": "v.example.com", "ip": "1.2.3.4", "port": "8443"},
        "tls": {"sni": "v.example.com", "publicKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "shortId": "ABCD",
                "poolSize": "4", "h2InitialWindowSize": null},
        "vesprin": {"transport_pref": [], "0rtt_enabled": "yes", "key_epoch": "3", "session_path": "/s"}})");
    EXPECT_EQ(json::toStd(compactOutboundForNode(node)),
              R"({"c":"vesprin","s":{"endpoint":{"ip":"1.2.3.4","domain":"v.example.com","port":443},"tls":{"sni":"v.example.com","publicKey":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f","shortId":"abcd","poolSize":4,"h2InitialWindowSize":null},"vesprin":{"transport_pref":["udp","tcp"],"session_path":"/s","key_epoch":3}}})");

    // A domain equal to the ip is written once, as ip only. Here the endpoint port is a real
    // number, so 9000 wins over the node's 443. The uppercase hex key is lowercased, and the
    // number 1 in transport_pref becomes the text "1".
    const ServerNode sameIp = makeNode("vesprin", "n", 443, "", R"({
        "endpoint": {"domain": "1.2.3.4", "ip": "1.2.3.4", "port": 9000},
        "tls": {"_vesprin_public_key_hex": "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"},
        "vesprin": {"transport_pref": ["tcp", 1]}})");
    EXPECT_EQ(json::toStd(compactOutboundForNode(sameIp)),
              R"({"c":"vesprin","s":{"endpoint":{"ip":"1.2.3.4","port":9000},"tls":{"publicKey":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},"vesprin":{"transport_pref":["tcp","1"]}}})");
}

// Each row breaks one rule of the tls or vesprin options and expects the full message, including
// the length or kind that was found.
TEST(CompactOutbound, VesprinRefusals)
{
    // A valid key to splice in, so that the rows for shortId and transport_pref get past the key
    // checks and fail on their own field.
    const char* key = R"("publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8")";
    // Lengths are counted in hex digits after decoding: 42 base64url characters hold 31 bytes,
    // hence "got 62", and the 12-character shortId holds 9 bytes, hence "got 18". The "zz" key has
    // the right length of 64, so it is the digit check that refuses it.
    struct Case {
        std::string options;
        QString error;
    } cases[] = {
        {R"({"tls":{}})", "vesprin outbound: tls.publicKey missing — middleware must emit either publicKey (base64url) "
                          "or _vesprin_public_key_hex (64 lowercase hex)"},
        {R"({"tls":{"publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"}})",
         "vesprin outbound: tls.publicKey must be 64 hex chars, got 62"},
        {R"({"tls":{"_vesprin_public_key_hex":"zz02030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f00"}})",
         "vesprin outbound: tls.publicKey must be lowercase hex (0-9, a-f)"},
        {R"({"tls":{"publicKey":"!!!!"}})", "vesprin outbound: tls.publicKey base64url decode failed: Invalid base64 input"},
        {std::string(R"({"tls":{)") + key + R"(,"shortId":"AAECAwQFBgcI"}})",
         "vesprin outbound: tls.shortId must be ≤ 16 hex chars, got 18"},
        {std::string(R"({"tls":{)") + key + R"(,"shortId":5}})", "vesprin outbound: tls.shortId must be a string, got integer"},
        {std::string(R"({"tls":{)") + key + R"(},"vesprin":{"transport_pref":"udp"}})",
         "vesprin outbound: transport_pref must be a JSON array, got text"},
    };
    for (const Case& c : cases) {
        const ServerNode node = makeNode("vesprin", "v", 443, "", c.options.c_str());
        EXPECT_EQ(buildError(node), c.error) << c.options;
        // The tag is hashed from the entry, so a node that cannot be built has no tag either, and
        // the same error reaches the caller.
        EXPECT_THROW(outboundTagForNode(node), OutboundBuildError);
        // A failed build must leave the memo unset; otherwise a later call could return a tag for
        // a node that has no entry.
        EXPECT_FALSE(node.outboundTagMemo.get().has_value());
    }
}

// An option of the wrong JSON kind raises an error that names the option and the kind found,
// instead of falling back to a default. The hysteria2 row shows this: password is true and a
// credential is set, yet the credential is not used.
TEST(CompactOutbound, WrongKindsAreACaughtBuildError)
{
    // Kinds are strict per protocol and option. A list for alpn is refused for vless reality,
    // though anytls accepts one, and the text "1420" is refused for mtu, though vesprin turns
    // number texts into integers.
    struct Case {
        const char* protocol;
        const char* options;
        const char* network;
        QString error;
    } cases[] = {
        {"vmess", R"({"host":5})", "ws", "option \"host\" must be a text, got integer"},
        {"vless", R"({"security":["reality"]})", nullptr, "option \"security\" must be a text, got list"},
        {"vless", R"({"security":"reality","alpn":["h2"]})", nullptr, "option \"alpn\" must be a text, got list"},
        {"trojan", R"({"sni":{"a":1}})", nullptr, "option \"sni\" must be a text, got map"},
        {"hysteria2", R"({"password":true})", nullptr, "option \"password\" must be a text, got boolean"},
        {"wireguard", R"({"mtu":"1420"})", nullptr, "option \"mtu\" must be an integer, got text"},
        {"tuic", R"({"alpn":1.5})", nullptr, "option \"alpn\" must be a text, got real"},
        {"lurmond", R"({"fp":7})", nullptr, "option \"fp\" must be a text, got integer"},
    };
    for (const Case& c : cases) {
        const ServerNode node = makeNode(c.protocol, "h", 443, "x", c.options, c.network);
        // Written as try and catch because EXPECT_THROW checks only the type, while kind, message
        // and printed form matter here too.
        try {
            compactOutboundForNode(node);
            // Reached only when the build did not throw; without this line such a row would pass
            // unnoticed.
            ADD_FAILURE() << c.protocol << " " << c.options << ": no error";
        } catch (const OutboundBuildError& e) {
            EXPECT_EQ(e.kind(), OutboundBuildError::Kind::typeError);
            EXPECT_EQ(e.message(), c.error) << c.options;
            // The printed form is the bare message with the kind's name in front, so the two must
            // stay in step.
            EXPECT_EQ(e.toString(), "TypeError: " + c.error);
        }
        EXPECT_THROW(outboundTagForNode(node), OutboundBuildError);
    }
}

// A tag is "p_" followed by the first 16 hex digits of the SHA-256 of the entry's compact text.
// Because an unknown protocol builds {}, such nodes all share one tag.
TEST(OutboundTag, HashesTheCompactEntryText)
{
    // SHA-256 of the two characters {} begins 44136fa355b3678a.
    EXPECT_EQ(outboundTagForNode(makeNode("socks", "s", 1080, nullptr, "{}")), "p_44136fa355b3678a");
    // SHA-256 of the shadowsocks golden text above (computed with sha256sum over that text).
    EXPECT_EQ(outboundTagForNode(makeNode("shadowsocks", "s.example.com", 8388, "secret", R"({"password":"secret"})")),
              "p_9805c5c927b06919");
}

TEST(OutboundTag, HashesExactlyTheTextJsonWrites)
{
    // The tag's text is written by its own fast path for the common values and by the library for the rest;
    // for every kind of value both must give the text json::toStd gives, byte for byte.
    Json invalidUtf8 = Json::object();
    // The byte 0xff can never occur in UTF-8, and 0xc3 opens a two-byte sequence that "(" does not
    // continue. The bracket also ends the hex escape, which would otherwise take in the b that
    // follows.
    invalidUtf8["k"] = std::string("a\xff\xc3(b");
    // Keys are written as well as values, so a broken key needs its own check.
    invalidUtf8[std::string("\xfekey")] = 1;
    // The rows cover what a hand-written writer can get wrong: empty containers, quotes,
    // backslashes and control characters, the surrogate pair that must become one character, the
    // smallest signed and largest unsigned 64-bit integers, and reals. 443.0 is a real and must
    // not be hashed as if it were the integer 443.
    const Json entries[] = {
        Json::object(),
        Json::array(),
        Json::parse(R"({"c":"a1","s":{"vn":[{"a":"h.example","p":443,"us":[]}]},"ss":{"n":"tcp","ts":{}}})"),
        Json::parse(R"({"q":"say \"hi\"","b":"back\\slash","ctl":"tab\there\nline\u0001\u001f","del":"\u007f"})"),
        Json::parse(R"({"\u9999\u6e2f":"\u4f60\u597d","emoji":"\ud83d\ude00","latin":"caf\u00e9"})"),
        Json::parse(R"({"i":-9223372036854775808,"u":18446744073709551615,"z":0,"n":-1,"big":123456789012})"),
        Json::parse(R"({"r":4.5,"e":1e300,"tiny":-2.5e-308,"whole":443.0,"t":true,"f":false,"nil":null})"),
        Json::parse(R"([[[]],{"":""},[1,"x",null,{"a":[true]}]])"),
        invalidUtf8,
    };
    for (const Json& entry : entries) {
        const std::string text = json::toStd(entry);
        // The digest is taken over the text's bytes with their explicit length, independently of
        // the code under test, so a shared mistake in the tag writer cannot hide.
        const QByteArray digest =
            QCryptographicHash::hash(QByteArray(text.data(), qsizetype(text.size())), QCryptographicHash::Sha256);
        // toHex gives 64 digits for the 32-byte digest, and the tag keeps the leading 16, which is
        // 8 bytes. No node is involved, so no memo can mask a difference.
        EXPECT_EQ(outboundTagForEntry(entry), "p_" + QString::fromLatin1(digest.toHex().left(16))) << text;
    }
}

// The memo belongs to one node object and is not cleared by an edit of its options. Code that
// changes a node after its tag was asked for keeps getting the old tag from that object.
TEST(OutboundTag, MemoisedPerNodeObject)
{
    ServerNode node = makeNode("trojan", "t", 443, "pw", "{}");
    const QString first = outboundTagForNode(node);
    ASSERT_TRUE(node.outboundTagMemo.get().has_value());
    // Changing the node behind the memo's back shows that the second call does not rebuild.
    node.options.edit()["sni"] = "other.com";
    EXPECT_EQ(outboundTagForNode(node), first);

    // The copy carries the edited options but starts with an empty memo. Its tag is built afresh
    // with other.com as the server name, where the first tag was hashed with the address t.
    ServerNode copy = node;
    EXPECT_FALSE(copy.outboundTagMemo.get().has_value());
    EXPECT_NE(outboundTagForNode(copy), first);

    // A separate object with the original content gives the same tag, so tags follow content and
    // not identity. It can be const because filling the memo does not need a mutable node.
    const ServerNode twin = makeNode("trojan", "t", 443, "pw", "{}");
    EXPECT_EQ(outboundTagForNode(twin), first);
}

// A packed tag reads back exactly as it was given, whatever its form, and two tags are equal exactly when
// their texts are: the list finds rows and rates by packed tag.
TEST(OutboundTag, PackedTagsReadBackAsGiven)
{
    // The first three have the form that fits in 64 bits: "p_" and 16 lowercase hex digits. The
    // rest miss it narrowly by case, length, prefix, a non-hex digit or a trailing space. Reading
    // the uppercase F text as a number would give it back in lowercase and make it equal to its
    // neighbour.
    const QStringList texts{"p_44136fa355b3678a", "p_0000000000000000", "p_ffffffffffffffff", "p_FFFFFFFFFFFFFFFF",
                            "p_44136fa355b3678", "p_44136fa355b3678a0", "q_44136fa355b3678a", "p_44136fa355b3678g",
                            "p0", "p_written_meanwhile", "p_ffffffffffffffff "};
    for (const QString& text : texts) {
        const PackedTag tag = PackedTag::of(text);
        // This matters most for p_0000000000000000, whose bits are all zero and which must still
        // differ from the empty tag.
        EXPECT_FALSE(tag.isEmpty()) << text.toStdString();
        EXPECT_EQ(tag.text(), text);
        // Compares each text with every text in the list, itself included, so both false matches
        // and missed matches show.
        for (const QString& other : texts)
            EXPECT_EQ(tag == PackedTag::of(other), text == other) << text.toStdString() << " / " << other.toStdString();
    }
    // A null string and an empty one both pack to the empty tag.
    EXPECT_TRUE(PackedTag::of(QString()).isEmpty());
    EXPECT_TRUE(PackedTag::of(QStringLiteral("")).isEmpty());
    EXPECT_EQ(PackedTag().text(), QString());

    // Looking a text up holds nothing new: a name only a report carries is not held until a node carries it,
    // while every tag of the client's own form, and every text already held, is found.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(PackedTag::ifHeld(QStringLiteral("reported-only-%1").arg(i)), std::nullopt);
    // Found although this test never packed it: the 16 digits are the tag's whole value, with the
    // first digit the most significant, so nothing has to be stored.
    EXPECT_EQ(PackedTag::ifHeld(QStringLiteral("p_0123456789abcdef")), PackedTag::ofBits(0x0123456789abcdefULL));
    // This text does not fit the 64-bit form; it is found because the loop above has already
    // packed it.
    EXPECT_EQ(PackedTag::ifHeld(QStringLiteral("p_written_meanwhile")), PackedTag::of(QStringLiteral("p_written_meanwhile")));
    // An empty text gives no result here, whereas of() turns it into an empty tag.
    EXPECT_EQ(PackedTag::ifHeld(QString()), std::nullopt);
    // Packing is what makes a text held. Afterwards name 1 is found and name 2, which was only
    // looked up, still is not, so this relies on nothing having packed these names earlier.
    const PackedTag later = PackedTag::of(QStringLiteral("reported-only-1"));
    EXPECT_EQ(PackedTag::ifHeld(QStringLiteral("reported-only-1")), later);
    EXPECT_EQ(PackedTag::ifHeld(QStringLiteral("reported-only-2")), std::nullopt);

    // A node's memo holds the tag its content hashes to, and hands the same text back.
    const ServerNode node = makeNode("shadowsocks", "s.example.com", 8388, "secret", R"({"password":"secret"})");
    // The same literal as in the hashing test above, so both must change together with the
    // shadowsocks golden text.
    EXPECT_EQ(packedOutboundTagForNode(node).text(), "p_9805c5c927b06919");
    // The packed call fills the same memo that outboundTagForNode uses, so the two calls can be
    // mixed in any order on one node.
    EXPECT_EQ(node.outboundTagMemo.get(), std::optional<QString>("p_9805c5c927b06919"));
    EXPECT_EQ(outboundTagForNode(node), "p_9805c5c927b06919");
}
