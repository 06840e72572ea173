/*
 * Checks how lurmond and vesprin share links become ServerNode values. A lurmond link is a URI
 * with query parameters, while a vesprin link carries a base64url JSON document and an optional
 * name after "#". Options are compared as dumped text, so the order in which keys are stored is
 * fixed as well as their values. A link that cannot be used gives no node, and a refused vesprin
 * link also writes one log line, which the fixture captures for comparison.
 */
#include <gtest/gtest.h>

#include "foundation/Log.h"
#include "subscription/ServerNode.h"
#include "subscription/ShareLinks.h"

namespace {

// Uses the URL alphabet and drops the padding, so the payload contains no "+", "/" or "=" and ends
// cleanly where a "#" name is appended.
std::string b64url(const std::string& text)
{
    return QByteArray::fromStdString(text)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

struct LurmondCase {
    std::string link;
    const char* name;
    int port;
    const char* network;
    const char* options;
};

class LurmondLinks : public ::testing::TestWithParam<LurmondCase> {};

TEST_P(LurmondLinks, ReadsOptionsInOrder)
{
    const auto& c = GetParam();
    const auto node = ServerNode::fromLinkLurmond(c.link);
    ASSERT_TRUE(node) << c.link;
    EXPECT_EQ(node->name, c.name);
    // The first case writes the host as "L.example", so this also checks that the host is
    // lower-cased, both here and in the stored "server" option.
    EXPECT_EQ(node->address, "l.example");
    EXPECT_EQ(node->port, c.port);
    EXPECT_EQ(node->protocol, "lurmond");
    EXPECT_EQ(node->credential, QString("pw"));
    EXPECT_EQ(node->network, QString(c.network));
    // The security choice is stored only in the options; the node's own field stays unset even
    // when the link says "reality".
    EXPECT_EQ(node->security, std::nullopt);
    // The order is the reader's, not the link's: in the last case "tid" comes before
    // "template-source" and "persona", but "cover_traffic" is written after "persona" although the
    // link has it first.
    EXPECT_EQ(node->options.dump(), c.options);
}

// Missing parts get defaults: port 443, network "tcp", security "tls", and the name "lurmond"
// without a fragment. Aliases end under one key, such as "servername" as "sni" and "hr" as
// "handshakeRace". Empty values differ by key: "ticket=" is stored as an empty text, while
// "personaPackId=" is dropped. A list is decoded, trimmed and stripped of empty items, so
// "a,%20b,,c" gives a, b and c.
INSTANTIATE_TEST_SUITE_P(
    Links, LurmondLinks,
    ::testing::Values(
        // Empty "sni" stores nothing and does not fall back to the host; the template id comes from the
        // persona pack's "template" map; a JSON object as "coverRoutes" is not stored.
        LurmondCase{"lurmond://pw@L.example?sni=&personaPack=%7B%22template%22%3A%7B%22template_id%22%3A%22T7%22%7D%7D"
                    "&coverRoutes=%7B%7D&cnReachable=yes&generatedRuntimePaths=a,%20b,,c#Lu",
                    "Lu", 443, "tcp",
                    R"({"password":"pw","server":"l.example","port":443,"security":"tls","templateId":"T7",)"
                    R"("cnReachable":true,"generatedRuntimePaths":["a","b","c"],)"
                    R"("personaPack":{"template":{"template_id":"T7"}}})"},
        // A persona pack that is no JSON stores neither itself nor a template id; "maybe" is no flag word.
        LurmondCase{"lurmond://pw@l.example:8443?personaPack=%7Bbad&cnReachable=maybe&h2ProfileSpec=%5B1%5D"
                    "&ticket=&domainType=cdn&mark=5&type=ws",
                    "lurmond", 8443, "ws",
                    R"({"password":"pw","server":"l.example","port":8443,"security":"tls","sni":"l.example",)"
                    R"("ticket":"","h2ProfileSpec":[1],"domainType":"cdn","sockopt":{"mark":5}})"},
        LurmondCase{"lurmond://pw@l.example?security=reality&servername=s.example&client-fingerprint=chrome"
                    "&pbk=K&allow_insecure=1&tid=T1&template-source=remote&coverRoutes=%5B%22%2Fa%22%5D"
                    "&cover_traffic=low&persona=p1&personaPackId=&h2_profile_spec=text&hr=4",
                    "lurmond", 443, "tcp",
                    R"({"password":"pw","server":"l.example","port":443,"security":"reality","sni":"s.example",)"
                    R"("fp":"chrome","pbk":"K","allowInsecure":true,"templateId":"T1","templateSource":"remote",)"
                    R"("persona":"p1","coverTraffic":"low","coverRoutes":["/a"],"handshakeRace":4})"}));

// A plain test beside the parameterized ones, which run under "Links/LurmondLinks". A port that is
// no number and a foreign scheme both give an empty result.
TEST(LurmondLinks, InvalidUriGivesNoNode)
{
    EXPECT_FALSE(ServerNode::fromLinkLurmond("lurmond://pw@l.example:port"));
    EXPECT_FALSE(ServerNode::fromLinkLurmond("vless://pw@l.example"));
}

// Capture is on for the whole test and the buffer starts empty, so tests can count lines and also
// prove silence. TearDown switches it off again for the tests that follow.
class VesprinLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::setCapture(true);
        Log::clearCaptured();
    }
    void TearDown() override
    {
        Log::setCapture(false);
        Log::clearCaptured();
    }
};

TEST_F(VesprinLinks, ReadsTheEndpointSectionsAndTag)
{
    const std::string doc = R"({"tag":"V1","settings":{"endpoint":{"domain":"","ip":"9.9.9.9","port":"443"},)"
                            R"("tls":{"publicKey":"k"},"vesprin":{"transport_pref":["udp"]}}})";
    // The tag beats the fragment, so the name is "V1" and not "Frag". The empty domain gives way
    // to the ip.
    const auto node = ServerNode::fromLinkVesprin("vesprin://" + b64url(doc) + "#Frag");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->name, "V1");
    EXPECT_EQ(node->address, "9.9.9.9");
    EXPECT_EQ(node->port, 443);
    EXPECT_EQ(node->protocol, "vesprin");
    // The credential is present but empty, which differs from an unset optional.
    EXPECT_EQ(node->credential, QString(""));
    EXPECT_EQ(node->network, QString("tcp"));
    // The sections are lifted out of "settings" to the top level, with "endpoint" last. They keep
    // their original form: the port is still the text "443" here although the node's field holds
    // the number.
    EXPECT_EQ(node->options.dump(),
              R"({"tag":"V1","protocol":"vesprin","tls":{"publicKey":"k"},"vesprin":{"transport_pref":["udp"]},)"
              R"("endpoint":{"domain":"","ip":"9.9.9.9","port":"443"}})");

    const auto plain =
        ServerNode::fromLinkVesprin("vesprin://" + b64url(R"({"settings":{"endpoint":{"domain":"d.example",)"
                                                          R"("port":8443},"tls":"text"}})"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name, "vesprin");
    // A "tls" section that is no map is left out without refusing the link. Without a tag or
    // fragment the name falls back to "vesprin", and no "tag" key is stored.
    EXPECT_EQ(plain->options.dump(), R"({"protocol":"vesprin","endpoint":{"domain":"d.example","port":8443}})");

    // An empty tag counts as none, so the percent-encoded UTF-8 fragment supplies the name.
    const auto named = ServerNode::fromLinkVesprin(
        "vesprin://" + b64url(R"({"tag":"","settings":{"endpoint":{"ip":"1.1.1.1","port":1}}})") + "#%E4%B8%80");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, QString::fromUtf8("一"));
    EXPECT_TRUE(Log::captured().isEmpty());
}

TEST_F(VesprinLinks, RefusedLinksPrintOneLineEach)
{
    // Only the start of each line is compared, so entries ending in ": " leave the decoder's own
    // detail open. In the endpoint messages an absent text prints as null and an empty one as "",
    // and the port "x" prints as 0.
    const std::pair<std::string, QString> cases[] = {
        {"vesprin://", "[ServerNode] fromLinkVesprin: empty payload"},
        {"vesprin://#name", "[ServerNode] fromLinkVesprin: empty payload"},
        {"vesprin://!!!!", "[ServerNode] fromLinkVesprin: base64 decode failed: "},
        {"vesprin://" + b64url("not json"), "[ServerNode] fromLinkVesprin: JSON decode failed: "},
        {"vesprin://" + b64url("[1]"), "[ServerNode] fromLinkVesprin: JSON root is List, expected Map"},
        {"vesprin://" + b64url(R"({"settings":{"endpoint":{"domain":"d","port":"x"}}})"),
         R"([ServerNode] fromLinkVesprin: missing endpoint.domain/ip or port (got domain="d", ip=null, port=0))"},
        {"vesprin://" + b64url(R"({"settings":{"endpoint":{"ip":"","port":1}}})"),
         R"([ServerNode] fromLinkVesprin: missing endpoint.domain/ip or port (got domain=null, ip="", port=1))"},
        // A negative or oversized port names no server and is refused like a missing one.
        {"vesprin://" + b64url(R"({"settings":{"endpoint":{"domain":"d","port":-443}}})"),
         R"([ServerNode] fromLinkVesprin: missing endpoint.domain/ip or port (got domain="d", ip=null, port=-443))"},
        {"vesprin://" + b64url(R"({"settings":{"endpoint":{"domain":"d","port":"-1"}}})"),
         R"([ServerNode] fromLinkVesprin: missing endpoint.domain/ip or port (got domain="d", ip=null, port=-1))"},
        {"vesprin://" + b64url(R"({"settings":{"endpoint":{"domain":"d","port":70000}}})"),
         R"([ServerNode] fromLinkVesprin: missing endpoint.domain/ip or port (got domain="d", ip=null, port=70000))"},
    };
    for (const auto& [link, line] : cases) {
        // Clearing for each case makes the count of one apply to this link alone.
        Log::clearCaptured();
        EXPECT_FALSE(ServerNode::fromLinkVesprin(link)) << link;
        const QStringList lines = Log::captured();
        ASSERT_EQ(lines.size(), 1) << link;
        EXPECT_TRUE(lines[0].startsWith(line)) << lines[0].toStdString();
    }
    Log::clearCaptured();
    // A link of another scheme gives no node and no log line, as it is not a broken vesprin link.
    EXPECT_FALSE(ServerNode::fromLinkVesprin("vless://x"));
    EXPECT_TRUE(Log::captured().isEmpty());
}

TEST_F(VesprinLinks, ParseShareLinksSkipsRefusedVesprinLines)
{
    const std::string good = "vesprin://" + b64url(R"({"settings":{"endpoint":{"domain":"d","port":2}}})");
    const std::string bad = "vesprin://" + b64url(R"({"settings":{"endpoint":{"domain":"d","port":-2}}})");
    // The refused line comes first, so finding the second node shows that parsing continues past a
    // refusal.
    const auto nodes = shareLinks::parseShareLinks(bad + "\n" + good);
    ASSERT_EQ(nodes.size(), 1);
    EXPECT_EQ(nodes[0].port, 2);
}

}  // namespace
