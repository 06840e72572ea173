/*
 * Builds the routing section from an ads flag, a mode and optional provider rules, and compares
 * the result with expected rules and their order. The global mode is checked first, then the
 * built-in skeleton of the rule mode, then the places provider entries take within that skeleton.
 * The later tests call the helpers for wildcards, domain entries and address entries directly, so
 * a failure there points at the sorting of entries rather than at the assembly of the section.
 */
#include <gtest/gtest.h>

#include "foundation/Log.h"
#include "subscription/ProxyConfig.h"

namespace {

// Compared as serialised text, so the order of keys and of addresses counts as well as their
// values.
const char* kPrivate =
    R"({"tp":"f","ip":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8","169.254.0.0/16","100.64.0.0/10","geoip:private"],"ot":"d0"})";
const char* kNetwork = R"({"tp":"f","network":"tcp,udp","ot":"p0"})";

// The version, id and time are fixed and the tests vary the four lists. Entries of the first two
// lists end in d0 rules, those of the third in x0 rules and those of the fourth in p0 rules.
RoutingRules rules(QStringList dd, QStringList di, QStringList bd, QStringList pd)
{
    return RoutingRules("1", "A", QDateTime::fromSecsSinceEpoch(0), dd, di, bd, pd);
}

// Reduces each rule to its kind and its target, so that a whole section's order compares in one
// line. A rule with an "ip" list and "ot" set to "d0" becomes "ip>d0"; one with neither "do" nor
// "ip" becomes "net>" and its target.
std::vector<std::string> targets(const Json& section)
{
    std::vector<std::string> out;
    for (const Json& r : section["rl"])
        out.push_back(std::string(r.contains("do") ? "do>" : r.contains("ip") ? "ip>" : "net>") +
                      r["ot"].get<std::string>());
    return out;
}

}  // namespace

TEST(ProxyConfigRouting, GlobalModeIgnoresRulesAndKeepsTheSkeleton)
{
    const auto given = rules({"domain:a.com"}, {}, {"domain:ads.com"}, {});
    const std::string expected = std::string(R"({"ds":"in","rl":[)") + kPrivate + "," + kNetwork + "]}";
    EXPECT_EQ(json::toStd(ProxyConfig::buildRouting(false, RouteMode::global, given)), expected);
    // The same text is expected with the ads flag on and no rules given: in global mode neither
    // argument changes the result.
    EXPECT_EQ(json::toStd(ProxyConfig::buildRouting(true, RouteMode::global, std::nullopt)), expected);
}

TEST(ProxyConfigRouting, RuleModeWithoutProviderRules)
{
    const Json section = ProxyConfig::buildRouting(true, RouteMode::rule, std::nullopt);
    EXPECT_EQ(section["ds"], "in");
    EXPECT_EQ(targets(section), (std::vector<std::string>{"ip>d0", "ip>d0", "do>d0", "do>x0", "net>p0"}));
    EXPECT_EQ(json::toStd(section["rl"][1]), R"({"tp":"f","ip":["geoip:cn"],"ot":"d0"})");
    EXPECT_EQ(json::toStd(section["rl"][3]), R"({"tp":"f","do":["geosite:category-ads-all"],"ot":"x0"})");
    const Json& cn = section["rl"][2]["do"];
    // An assertion that ends the test, because the indexes below need these elements. Of the 41
    // entries, indexes 0 to 4 come before the plain domains and the remaining 36 must start with
    // "domain:".
    ASSERT_EQ(cn.size(), 41u);
    EXPECT_EQ(cn[0], "geosite:cn");
    EXPECT_EQ(cn[4], "geosite:category-games@cn");
    for (size_t i = 5; i < cn.size(); ++i)
        EXPECT_TRUE(cn[i].get<std::string>().starts_with("domain:")) << cn[i];
    // Without the ads flag the ads rule goes.
    EXPECT_EQ(ProxyConfig::buildRouting(false, RouteMode::rule, std::nullopt)["rl"].size(), 4u);
}

TEST(ProxyConfigRouting, ProviderListsAreSortedByKindAndPlaced)
{
    // Addresses are put in the domain list and domains in the address list on purpose: an entry is
    // sorted by its form, not by the list that carried it.
    const auto given = rules({"geosite:netflix", "1.2.3.4", "domain:x.cn"},
                             {"1.2.3.4", "geosite:apple", "domain:x.cn", "fd00::/8"},
                             {"domain:ads.com", "9.9.9.9/32"}, {"keyword:google", "geoip:us"});
    const Json section = ProxyConfig::buildRouting(true, RouteMode::rule, given);
    // Provider block rules come first, before the built-in direct rules. Provider direct and proxy
    // rules follow those, and the ads rule and the catch-all close the list, giving 11 rules in
    // all. Moving a group changes this sequence even when its contents stay right.
    EXPECT_EQ(targets(section), (std::vector<std::string>{"do>x0", "ip>x0", "ip>d0", "ip>d0", "do>d0", "do>d0",
                                                          "ip>d0", "do>p0", "ip>p0", "do>x0", "net>p0"}));
    EXPECT_EQ(json::toStd(section["rl"][0]), R"({"tp":"f","do":["domain:ads.com"],"ot":"x0"})");
    EXPECT_EQ(json::toStd(section["rl"][1]), R"({"tp":"f","ip":["9.9.9.9/32"],"ot":"x0"})");
    // Both direct lists feed one rule, in first-seen order: two entries from the first list, then
    // geosite:apple from the second, whose repeated domain:x.cn is dropped.
    EXPECT_EQ(json::toStd(section["rl"][5]),
              R"({"tp":"f","do":["geosite:netflix","domain:x.cn","geosite:apple"],"ot":"d0"})");
    EXPECT_EQ(json::toStd(section["rl"][6]), R"({"tp":"f","ip":["1.2.3.4","fd00::/8"],"ot":"d0"})");
    EXPECT_EQ(json::toStd(section["rl"][7]), R"({"tp":"f","do":["keyword:google"],"ot":"p0"})");
    EXPECT_EQ(json::toStd(section["rl"][8]), R"({"tp":"f","ip":["geoip:us"],"ot":"p0"})");
}

TEST(ProxyConfigRouting, UnrecognisedEntriesAreDroppedWithALogLinePerList)
{
    // Captured lines outlive a single call, so earlier ones are cleared before the count, and
    // capture is switched off again at the end.
    Log::setCapture(true);
    Log::clearCaptured();
    const auto given = rules({"example.com"}, {"example.com"}, {}, {});
    const Json section = ProxyConfig::buildRouting(true, RouteMode::rule, given);
    EXPECT_EQ(section["rl"].size(), 5u);  // the skeleton only
    const QString line = "[ProxyConfig] _extractIpRules: dropping unrecognised entry \"example.com\" (not a domain "
                         "rule, not geoip:, not a valid IP/CIDR)";
    // The entry stands in two lists and is reported once for each, which gives 2.
    EXPECT_EQ(Log::captured().count(line), 2);
    Log::setCapture(false);
}

TEST(ProxyConfigRouting, WildcardRules)
{
    // An asterisk is a wildcard only when it fills a whole label: in a*b it is escaped as a plain
    // character. Under "domain:" a leading wildcard accepts one or more labels, so a.b.example.com
    // matches; under "full:" it accepts exactly one, so only names like a.example.com do. Entries
    // without a wildcard keep their prefix and lose surrounding blanks.
    struct Case {
        const char* entry;
        const char* prefix;
        const char* expected;
    } cases[] = {
        {"domain:*.example.com", "domain:", R"(regexp:^(?:[^.]+\.)*[^.]+\.example\.com$)"},
        {"full:*.example.com", "full:", R"(regexp:^[^.]+\.example\.com$)"},
        {"domain:  plain.com ", "domain:", "domain:plain.com"},
        {"full:a*b.*.com", "full:", R"(regexp:^a\*b\.[^.]+\.com$)"},
        {"domain:*.a+b.com", "domain:", R"(regexp:^(?:[^.]+\.)*[^.]+\.a\+b\.com$)"},
        {"domain:", "domain:", "domain:"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProxyConfig::wildcardToRegexp(c.entry, c.prefix), c.expected) << c.entry;
    // "domain: a.com" is trimmed first and so equals the next entry, leaving one. The prefix is
    // case-sensitive, which drops "Domain:b".
    EXPECT_EQ(ProxyConfig::extractDomainRules({"domain: a.com", "domain:a.com", "regexp:^x$", "1.1.1.1", "Domain:b"}),
              QStringList({"domain:a.com", "regexp:^x$"}));
}

TEST(ProxyConfigRouting, AddressAndPrefixRecognition)
{
    // A prefix length must be a number from 0 to 32 for IPv4 and from 0 to 128 for IPv6; an empty
    // one after the slash is refused.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"1.2.3.4", true},       {"1.2.3.4/32", true},  {"1.2.3.4/33", false}, {"1.2.3.4/-1", false},
        {"1.2.3.4/x", false},    {"1.2.3.4/8/8", false}, {"::1", true},        {"2001:db8::/128", true},
        {"2001:db8::/129", false}, {"", false},          {"host.name", false},  {"1.2.3", false},
        {"1.2.3.4/", false},
        // Only the plain written forms: no shorthand, octal or hex parts, no scope, brackets or spaces.
        {"127.1", false},        {"010.1.1.1", false},   {"0x7f.0.0.1", false}, {"1.2.3.256", false},
        {" 1.2.3.4", false},     {"1.2.3.4 ", false},    {"0.0.0.0/0", true},   {"fe80::1%eth0", false},
        {"[::1]", false},        {"::ffff:1.2.3.4", true}, {"::ffff:01.2.3.4", false}, {"1::2::3", false},
        {"FE80::1/64", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProxyConfig::isIpOrCidr(c.text), c.ok) << c.text;
    // Entries starting with geoip: pass beside real addresses, and repeats are dropped while the
    // first-seen order stays.
    EXPECT_EQ(ProxyConfig::_extractIpRules({"geoip:cn", "10.0.0.0/8", "geoip:cn", "domain:x"}),
              QStringList({"geoip:cn", "10.0.0.0/8"}));
}
