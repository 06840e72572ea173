/*
 * Pins the JSON that the core config code produces, from single inbound, DNS and outbound sections
 * up to the whole document and the asynchronous builder. The static functions take their main
 * inputs as arguments, while the fixture tests drive a builder that reads settings, a credential
 * callback and, in one overload, the installed rules source. Many expectations compare serialized
 * text, so member order and number formatting are part of the contract. Several tests change
 * process-wide state such as the current DNS source, the rules source, log capture or the metadata
 * cache, and undo it at their end because later tests share the process.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SettingsService.h"
#include "subscription/AirportDnsSource.h"
#include "subscription/CompactOutbound.h"
#include "subscription/CoreConfigBuilder.h"
#include "subscription/OutboundBuildError.h"
#include "subscription/ProxyConfig.h"
#include "subscription/RoutingRulesSource.h"

namespace {

// Installs itself as the current DNS source for exactly its own lifetime, so a test limits it with
// a block and code after that block sees no source. Instances do not nest: the first one destroyed
// sets the pointer to null even if another is still alive.
class FakeDns : public AirportDnsSource {
public:
    explicit FakeDns(QStringList list) : m_list(std::move(list)) { AirportDnsSource::setCurrent(this); }
    ~FakeDns() override { AirportDnsSource::setCurrent(nullptr); }
    QStringList dnsList() const override { return m_list; }

private:
    QStringList m_list;
};

// The address and port are fixed because the expected strings below contain "s.example.com" and
// 8388 literally. Changing either one here means changing those strings too.
ServerNode node(const char* protocol, const char* options, const char* credential = "secret")
{
    ServerNode n;
    n.name = "n";
    n.protocol = protocol;
    n.address = "s.example.com";
    n.port = 8388;
    n.credential = QString(credential);
    n.options = Json::parse(options);
    return n;
}

// One list is filled and three are empty. In rule mode the filled one shows up as a single rule
// sending "domain:x.cn" to "d0"; the empty ones add no rule, which the count of six in
// RuleModeUsesRulesAndIntranetDns depends on.
const RoutingRules kRules("1", "A", QDateTime::fromSecsSinceEpoch(0), {"domain:x.cn"}, {}, {}, {});

// A bare member without enclosing braces, so it can be spliced after a comma inside an inbound
// object; the surrounding string supplies the closing brace.
const char* kSniff = R"("sf":{"e":true,"dov":["http","tls"]})";

}  // namespace

TEST(CoreConfigDocument, DefaultsGiveTheDocumentedText)
{
    // The two ports are passed in reverse of their output order: the fourth argument, 21081, lands
    // on the second inbound "b2", and the last one, 21080, on the first inbound "b1". Both are
    // plain numbers, so swapping them compiles and only the text comparison notices.
    const Json doc = CoreConfigBuilder::buildConfigDocument(false, false, std::nullopt, 21081, std::nullopt, true,
                                                            node("shadowsocks", "{}"), RouteMode::global,
                                                            std::nullopt, 21080);
    // With empty options the outbound still gets its method and the "ki":30 and "nd":true socket
    // values. Global mode without rules leaves two routing rules, private ranges to "d0" and
    // everything else to "p0".
    const std::string expected =
        std::string(R"({"L":{"lv":"warning"},"D":{"sv":["8.8.8.8","1.1.1.1","localhost"],"qs":"v4"},)") +
        R"("I":[{"t":"b1","p":21080,"l":"127.0.0.1","c":"b1","s":{"au":"noauth","u":true},)" + kSniff + "}," +
        R"({"t":"b2","p":21081,"l":"127.0.0.1","c":"b2","s":{},)" + kSniff + "}]," +
        R"("O":[{"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"s.example.com","p":8388,"pw":"secret","m":"aes-128-gcm","ut":true}]},"t":"p0","ss":{"so":{"ki":30,"nd":true}}},)" +
        R"({"c":"b3","t":"d0","s":{"ds":"ui"}},{"c":"b4","t":"x0"}],)" +
        R"("R":{"ds":"in","rl":[{"tp":"f","ip":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8","169.254.0.0/16","100.64.0.0/10","geoip:private"],"ot":"d0"},{"tp":"f","network":"tcp,udp","ot":"p0"}]},)" +
        R"("P":{"ls":{"0":{"hs":4,"ci":300,"uo":5,"dlo":5,"bs":64}},"sy":{"su":false,"sd":false}}})";
    EXPECT_EQ(json::toStd(doc), expected);
}

// Three outcomes are covered: an object with "version" and "profiles" goes in unchanged, an object
// without them is wrapped as the profiles, and text that is no JSON object leaves the member out
// without failing the build.
TEST(CoreConfigDocument, H2Profiles)
{
    // The wrapped form takes its version from the clock in whole seconds: 1700000000500 ms becomes
    // 1700000000. The extra 500 ms show that the division drops the remainder instead of rounding
    // up.
    FakeClock clock(1'700'000'000'500LL);
    auto h2Of = [](const char* text) {
        const Json doc = CoreConfigBuilder::buildConfigDocument(false, false, QString(text), 1, std::nullopt, true,
                                                                node("socks", "{}"), RouteMode::global,
                                                                std::nullopt, 2);
        // A container that sorts its keys would begin with "D", so finding "L" first shows that
        // insertion order survives, whether or not the profiles were accepted.
        EXPECT_EQ(doc.begin().key(), "L");
        return doc.contains("h2_profiles") ? json::toStd(doc["h2_profiles"]) : std::string("absent");
    };
    EXPECT_EQ(h2Of(R"({"version": 3, "profiles": []})"), R"({"version":3,"profiles":[]})");
    EXPECT_EQ(h2Of("[1, 2]"), "absent");
    EXPECT_EQ(h2Of("{broken"), "absent");
    EXPECT_EQ(h2Of(""), "absent");
    EXPECT_EQ(h2Of(R"({"chrome":{"w":1}})"), R"({"version":1700000000,"profiles":{"chrome":{"w":1}}})");
}

TEST(CoreConfigInbounds, LanExposure)
{
    const LanListen lan{"0.0.0.0", "korvalen", "PASS"};
    // The second inbound's port comes first and the first inbound's port last, as in
    // buildConfigDocument. LAN listening changes both inbounds: each gets the LAN address and the
    // account list, and "b1" also moves from "noauth" to "password".
    const Json inbounds = ProxyConfig::buildInbounds(2, lan, true, 1);
    EXPECT_EQ(json::toStd(inbounds),
              std::string(R"([{"t":"b1","p":1,"l":"0.0.0.0","c":"b1","s":{"au":"password","u":true,"accounts":[{"user":"korvalen","pass":"PASS"}]},)") +
                  kSniff + R"(},{"t":"b2","p":2,"l":"0.0.0.0","c":"b2","s":{"accounts":[{"user":"korvalen","pass":"PASS"}]},)" +
                  kSniff + "}]");
    // A disabled local proxy without LAN listening is a valid state and yields an empty array, not
    // an error.
    EXPECT_EQ(ProxyConfig::buildInbounds(2, std::nullopt, false, 1), Json::array());

    try {
        ProxyConfig::buildInbounds(2, lan, false, 1);
        // Reached only if nothing was thrown. FAIL also returns from the test, so the
        // empty-password check further down would then not run.
        FAIL() << "expected a state error";
    } catch (const StateError& e) {
        EXPECT_TRUE(e.message().startsWith("localProxyEnabled=false is incompatible with lanExposure"));
    }
    try {
        // At this level an empty password is an error, whereas the builder answers the same
        // incomplete credentials by falling back to loopback.
        ProxyConfig::buildInbounds(2, LanListen{"0.0.0.0", "korvalen", ""}, true, 1);
        FAIL() << "expected a state error";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "LAN proxy exposure requires non-empty user + pass. Generate or enter credentials in "
                               "Settings → LAN Proxy.");
    }
}

TEST(CoreConfigDns, ServerListByModeAndRules)
{
    // The entry that takes the second place in rule mode when no rules are passed. It replaces the
    // second DNS server: "A1","A2" becomes "A1" plus this entry.
    const char* kCn = R"({"a":"223.5.5.5","p":53,"dm":["geosite:cn","geosite:apple-cn","geosite:google-cn","geosite:tld-cn"]})";
    Log::setCapture(true);
    Log::clearCaptured();
    {
        // The three calls in this block separate the inputs: the first flag puts the system entry
        // in front, missing rules in rule mode cut the list to its first server, and global mode
        // keeps the whole list whatever rules are given.
        FakeDns dns({"A1", "A2"});
        EXPECT_EQ(json::toStd(ProxyConfig::buildDns(true, RouteMode::rule, kRules)),
                  R"({"sv":[{"a":"system","expectIPs":["geoip:private"]},"A1","A2","localhost"],"qs":"v4"})");
        EXPECT_EQ(json::toStd(ProxyConfig::buildDns(false, RouteMode::rule, std::nullopt)),
                  std::string(R"({"sv":["A1",)") + kCn + R"(,"localhost"],"qs":"v4"})");
        EXPECT_EQ(json::toStd(ProxyConfig::buildDns(false, RouteMode::global, kRules)),
                  R"({"sv":["A1","A2","localhost"],"qs":"v4"})");
        // captured() returns a string list, so contains() needs an entry equal to the whole line,
        // not just a part of it.
        EXPECT_TRUE(Log::captured().contains("[ProxyConfig] Using API DNS: [A1, A2]"));
    }
    EXPECT_EQ(json::toStd(ProxyConfig::buildDns(false, RouteMode::rule, std::nullopt)),
              std::string(R"({"sv":["8.8.8.8",)") + kCn + R"(,"localhost"],"qs":"v4"})");
    EXPECT_EQ(json::toStd(ProxyConfig::buildDns(false, RouteMode::rule, kRules)),
              R"({"sv":["8.8.8.8","1.1.1.1","localhost"],"qs":"v4"})");
    EXPECT_TRUE(Log::captured().contains("[ProxyConfig] API DNS empty, using fallback"));
    Log::setCapture(false);
}

TEST(CoreConfigEgress, SocketDefaultsPerProtocol)
{
    // Socket defaults differ by protocol. The vmess case keeps its own interval of 15 and gets no
    // "ki":30, lurmond gains only "nd" beside its mark, and vesprin has no "ss" member at all.
    struct Case {
        const char* protocol;
        const char* options;
        const char* expectedFirst;
    } cases[] = {
        {"vmess", R"({"tcpKeepAliveInterval":15})",
         R"({"c":"a1","s":{"vn":[{"a":"s.example.com","p":8388,"us":[{"i":"secret","ai":0,"sc":"auto"}]}]},"ss":{"n":"tcp","so":{"tcpKeepAliveInterval":15,"nd":true}},"t":"p0"})"},
        {"lurmond", R"({"mark":7,"security":"none"})",
         R"({"c":"lurmond","s":{"address":"s.example.com","port":8388,"password":"secret"},"ss":{"n":"tcp","sc":"none","so":{"mark":7,"nd":true}},"t":"p0"})"},
        {"wireguard", R"({"sockopt":{"tcpNoDelay":false}})",
         R"({"c":"a6","s":{"sk":"secret","a":["10.0.0.1/32"],"pr":[{"ep":"s.example.com:8388","pk":""}],"mt":1420},"t":"p0","ss":{"so":{"ki":30,"nd":true}}})"},
        {"vesprin", R"({"tls":{"_vesprin_public_key_hex":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"}})",
         R"({"c":"vesprin","s":{"endpoint":{"domain":"s.example.com","port":8388},"tls":{"publicKey":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},"vesprin":{"transport_pref":["udp","tcp"]}},"t":"p0"})"},
    };
    for (const Case& c : cases) {
        const Json set = ProxyConfig::buildEgressSet(node(c.protocol, c.options));
        // Fatal on purpose, because the checks below index three entries. The last two are the
        // same for each protocol in the table.
        ASSERT_EQ(set.size(), 3u);
        EXPECT_EQ(json::toStd(set[0]), c.expectedFirst) << c.protocol;
        EXPECT_EQ(json::toStd(set[1]), R"({"c":"b3","t":"d0","s":{"ds":"ui"}})");
        EXPECT_EQ(json::toStd(set[2]), R"({"c":"b4","t":"x0"})");
    }
    // The tag covers the entry as built, not the extended copy in the set.
    const ServerNode ss = node("shadowsocks", "{}");
    EXPECT_EQ(outboundTagForNode(ss), outboundTagForEntry(compactOutboundForNode(ss)));
}

// A number where text is required stops the build instead of being converted, unlike opt::textOf,
// which would turn 443 into "443". The message names the option and both kinds, so a bad
// subscription entry can be found from it.
TEST(CoreConfigEgress, WrongKindInSubscriptionDataFailsTheBuildWithAClearError)
{
    try {
        CoreConfigBuilder::buildConfigDocument(false, true, std::nullopt, 1, std::nullopt, true,
                                               node("trojan", R"({"sni":443})"), RouteMode::rule, std::nullopt, 2);
        FAIL() << "expected a build error";
    } catch (const OutboundBuildError& e) {
        EXPECT_EQ(e.toString(), "TypeError: option \"sni\" must be a text, got integer");
    }
}

// Member order matters. The temporary root is built first and destroyed last, settings must exist
// before the builder takes their address, and the callback reaches creds and credentialReads
// through this, so both are declared ahead of the builder and outlive it.
class CoreConfigBuilderTest : public ::testing::Test {
protected:
    TempAppRoot root;
    SettingsService settings{&PreferencesStore::instance()};
    std::optional<LanProxyCredentials> creds;
    int credentialReads = 0;
    // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame, so
    // the closure must stay alive while a returned task runs. The counter lets a test prove that
    // no credentials were read.
    CoreConfigBuilder builder{&settings, [this]() -> QCoro::Task<std::optional<LanProxyCredentials>> {
                                  ++credentialReads;
                                  const std::optional<LanProxyCredentials> copy = creds;
                                  co_return copy;
                              }};

    void SetUp() override { runTask(settings.init()); }
};

// The stages run on one builder and one settings object, and each starts from what the previous
// one left behind, so their order cannot be changed freely.
TEST_F(CoreConfigBuilderTest, LanExposureWithAndWithoutCredentials)
{
    // Here the ports stand in output order: 1081 goes to the first inbound and 1082 to the second.
    const CoreConfigBuilder::Session session{1081, 1082, RouteMode::global};
    Json doc = Json::parse(runTask(builder.buildCoreConfig(node("shadowsocks", "{}"), std::nullopt, session)).toStdString());
    EXPECT_EQ(credentialReads, 0);  // exposure off: nothing read
    EXPECT_EQ(doc["I"][0]["l"], "127.0.0.1");
    EXPECT_EQ(doc["I"][0]["p"], 1081);
    EXPECT_EQ(doc["I"][1]["p"], 1082);

    runTask(settings.setLanProxyEnabled(true));
    Log::setCapture(true);
    Log::clearCaptured();
    // A user name with an empty password counts as missing credentials: the build succeeds on
    // loopback without authentication and logs the reason.
    creds = LanProxyCredentials{"korvalen", ""};
    doc = Json::parse(runTask(builder.buildCoreConfig(node("shadowsocks", "{}"), std::nullopt, session)).toStdString());
    EXPECT_EQ(doc["I"][0]["l"], "127.0.0.1");
    EXPECT_EQ(doc["I"][0]["s"]["au"], "noauth");
    EXPECT_TRUE(Log::captured().contains(
        "[RustCore] LAN proxy toggle is ON but credentials are missing — falling back to loopback-only. User needs to "
        "set credentials in Settings → LAN Proxy."));
    Log::setCapture(false);

    // Only the credentials change before this build, which shows that they are fetched again for
    // each build and not kept from the earlier one.
    creds = LanProxyCredentials{"korvalen", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
    doc = Json::parse(runTask(builder.buildCoreConfig(node("shadowsocks", "{}"), std::nullopt, session)).toStdString());
    EXPECT_EQ(doc["I"][0]["l"], "0.0.0.0");
    EXPECT_EQ(doc["I"][1]["s"]["accounts"][0]["pass"], "ABCDEFGHIJKLMNOPQRSTUVWXYZ");

    // The LAN toggle is still on and the credentials are complete, so turning off the local proxy
    // creates the forbidden combination.
    runTask(settings.setLocalProxyEnabled(false));
    ASSERT_FALSE(settings.localProxyEnabled());
    // The test runner does not carry a coroutine's exception out, so catch it inside one.
    auto failure = [&]() -> QCoro::Task<QString> {
        try {
            co_await builder.buildCoreConfig(node("shadowsocks", "{}"), std::nullopt, session);
        } catch (const StateError& e) {
            co_return e.message();
        }
        // Stands for "nothing was thrown"; it fails the prefix check below and appears in the
        // failure output.
        co_return QString("no error");
    };
    const QString failureText = runTask(failure());
    EXPECT_TRUE(failureText.startsWith("localProxyEnabled=false is incompatible with lanExposure")) << failureText.toStdString();
}

TEST_F(CoreConfigBuilderTest, RuleModeUsesRulesAndIntranetDns)
{
    runTask(settings.setAllowIntranetDns(true));
    const CoreConfigBuilder::Session session{21080, 21081, RouteMode::rule};
    const Json doc =
        Json::parse(runTask(builder.buildCoreConfig(node("shadowsocks", "{}"), kRules, session)).toStdString());
    EXPECT_EQ(json::toStd(doc["D"]["sv"][0]), R"({"a":"system","expectIPs":["geoip:private"]})");
    // private, China IPs, China domains, the provider's direct domain, ads, catch-all
    ASSERT_EQ(doc["R"]["rl"].size(), 6u);
    // Index 3 rests on the fixed rule order: the provider's own domain follows the private, China
    // IP and China domain rules and precedes the ad rule.
    EXPECT_EQ(json::toStd(doc["R"]["rl"][3]), R"({"tp":"f","do":["domain:x.cn"],"ot":"d0"})");
    EXPECT_EQ(doc["R"]["rl"][4]["ot"], "x0");
}

TEST_F(CoreConfigBuilderTest, RulesComeFromTheInstalledSourceByRouteMode)
{
    // Records each mode it is asked for and has rules only for rule mode, so the test sees both
    // the questions and the effect of the answers.
    struct FakeRules : RoutingRulesSource {
        QList<RouteMode> asked;
        QCoro::Task<std::optional<RoutingRules>> rulesForRouteMode(RouteMode mode) override
        {
            asked.push_back(mode);
            co_return mode == RouteMode::rule ? std::optional<RoutingRules>(kRules) : std::nullopt;
        }
    } fake;
    RoutingRulesSource::setCurrent(&fake);
    const Json rule = Json::parse(
        runTask(builder.buildCoreConfig(node("shadowsocks", "{}"), {21080, 21081, RouteMode::rule})).toStdString());
    const Json global = Json::parse(
        runTask(builder.buildCoreConfig(node("shadowsocks", "{}"), {21080, 21081, RouteMode::global})).toStdString());
    // The fake is a local object, so the global pointer must be cleared before it goes out of
    // scope.
    RoutingRulesSource::setCurrent(nullptr);
    // The source is asked once per build, and also in global mode, where its empty answer leaves
    // just the private and catch-all rules.
    EXPECT_EQ(fake.asked, QList<RouteMode>({RouteMode::rule, RouteMode::global}));
    EXPECT_EQ(json::toStd(rule["R"]["rl"][3]), R"({"tp":"f","do":["domain:x.cn"],"ot":"d0"})");
    EXPECT_EQ(global["R"]["rl"].size(), 2u);
}

TEST(CoreConfigH2, ReadFromTheCachedSubscriptionMetadata)
{
    // This is a process-wide instance, so it is cleared before the first check and again at the
    // end.
    ApiMemoryCache& cache = ApiMemoryCache::instance();
    cache.clearSubscriptionInfo();
    EXPECT_FALSE(CoreConfigBuilder::currentH2ProfilesJson().has_value());
    cache.setSubscriptionInfo(cache.ticket(), Json::parse(R"({"h2Profiles":{"chrome":{}}})"));
    EXPECT_EQ(CoreConfigBuilder::currentH2ProfilesJson(), QString(R"({"chrome":{}})"));
    // The first key present decides. "  {}  " trims to an empty object and counts as no profiles,
    // yet the filled "h2Profiles" beside it is not used instead.
    cache.setSubscriptionInfo(cache.ticket(), Json::parse(R"({"h2_profiles":"  {}  ","h2Profiles":{"x":1}})"));
    EXPECT_FALSE(CoreConfigBuilder::currentH2ProfilesJson().has_value());
    // Profiles may also arrive as text holding JSON; the outer spaces are trimmed and the rest is
    // returned as it stands.
    cache.setSubscriptionInfo(cache.ticket(), Json::parse(R"({"h2_profiles":" {\"version\":2} "})"));
    EXPECT_EQ(CoreConfigBuilder::currentH2ProfilesJson(), QString(R"({"version":2})"));
    cache.clearSubscriptionInfo();
}
