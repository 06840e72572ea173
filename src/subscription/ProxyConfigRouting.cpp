// The routing-section half of ProxyConfig.
#include "subscription/ProxyConfig.h"

#include <QHostAddress>
#include <QSet>

#include "foundation/Log.h"

namespace {

// Turns a list into one rule: the entries become an array under the matcher key and the target
// goes under "ot". An empty list would still give a rule, with an empty array, so buildRouting
// tests its optional lists before calling.
Json ruleObject(const char* matcher, const QStringList& entries, const char* target)
{
    Json rule = Json::object();
    rule["tp"] = "f";
    Json list = Json::array();
    for (const QString& e : entries)
        list.push_back(e.toStdString());
    rule[matcher] = std::move(list);
    rule["ot"] = target;
    return rule;
}

// Four dotted decimal parts of 0..255 with no leading zeros: what an address written into a rule means.
// QHostAddress alone also takes "127.1", "0x7f.0.0.1" and "010.1.1.1", which name other addresses than
// a reader of the rule would expect; its canonical text differs from the written one exactly then.
bool isStrictIpv4(QStringView text)
{
    // The protocol check is needed beside the text comparison, because "::1" also comes back
    // unchanged from the round trip.
    QHostAddress address;
    return address.setAddress(text.toString()) && address.protocol() == QAbstractSocket::IPv4Protocol
        && address.toString() == text;
}

// Only hex digits, colons and an embedded IPv4 tail: no scope ("%eth0"), no brackets, no white space.
bool isStrictIpv6(const QString& text)
{
    // Scanned before parsing, because QHostAddress accepts a scope suffix: "fe80::1%eth0" would
    // parse as IPv6, but the '%' fails here.
    for (QChar c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':' && c != '.')
            return false;
    }
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const qsizetype dot = text.indexOf('.');
    return dot < 0 || isStrictIpv4(QStringView(text).mid(text.lastIndexOf(':') + 1));
}

// A colon picks the family, since dotted IPv4 text has none.
bool isAddressLiteral(const QString& text)
{
    return text.contains(':') ? isStrictIpv6(text) : isStrictIpv4(text);
}

bool isDecimal(const QString& s)
{
    if (s.isEmpty() || s.size() > 3)
        return false;
    for (QChar c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

// Built on the first call and returned by reference afterwards. buildRouting adds this list
// whatever the mode, ahead of the direct and proxy entries of the rule set.
const QStringList& ProxyConfig::privateNetworks()
{
    static const QStringList list{"10.0.0.0/8",     "172.16.0.0/12",  "192.168.0.0/16", "127.0.0.0/8",
                                  "169.254.0.0/16", "100.64.0.0/10",  "geoip:private"};
    return list;
}

const QStringList& ProxyConfig::chinaIps()
{
    static const QStringList list{"geoip:cn"};
    return list;
}

// These entries go into the rule as written, without passing extractDomainRules, so a wildcard
// added here would not be turned into a regexp.
const QStringList& ProxyConfig::chinaDomains()
{
    // The geosite groups, then one mainland short-video and news platform family whose video, image,
    // CDN, API and name-server domains the geosite data misses often enough to matter.
    static const QStringList list{
        "geosite:cn", "geosite:apple-cn", "geosite:google-cn", "geosite:tld-cn", "geosite:category-games@cn",
        "domain:douyin.com", "domain:douyincdn.com", "domain:douyinpic.com", "domain:douyinstatic.com",
        "domain:douyinvod.com", "domain:douyinliving.com", "domain:iesdouyin.com", "domain:amemv.com",
        "domain:snssdk.com", "domain:pstatp.com", "domain:toutiao.com", "domain:toutiaocdn.com",
        "domain:toutiaoimg.com", "domain:toutiaostatic.com", "domain:toutiaovod.com", "domain:ixigua.com",
        "domain:ixiguavideo.com", "domain:bdxiguaimg.com", "domain:bdxiguastatic.com", "domain:huoshan.com",
        "domain:huoshanzhibo.com", "domain:bytedance.com", "domain:bytedance.net", "domain:byteimg.com",
        "domain:bytecdn.cn", "domain:bytedns.net", "domain:bytegoofy.com", "domain:bytetos.com",
        "domain:ibytedtos.com", "domain:ibyteimg.com", "domain:zijieapi.com", "domain:zijieimg.com",
        "domain:zjcdn.com", "domain:volccdn.com", "domain:volces.com", "domain:ecombdimg.com"};
    return list;
}

const QStringList& ProxyConfig::adsDomains()
{
    static const QStringList list{"geosite:category-ads-all"};
    return list;
}

// This case-sensitive prefix test splits mixed lists: extractDomainRules keeps what passes and
// _extractIpRules skips it, so an entry lands in one kind of rule at most. A bare "example.com"
// fails here and is then dropped by _extractIpRules.
bool ProxyConfig::isDomainRule(const QString& text)
{
    return text.startsWith("domain:") || text.startsWith("full:") || text.startsWith("keyword:") ||
           text.startsWith("regexp:") || text.startsWith("geosite:");
}

bool ProxyConfig::isIpOrCidr(const QString& text)
{
    if (text.isEmpty())
        return false;
    const int slashes = int(text.count('/'));
    if (slashes == 0)
        return isAddressLiteral(text);
    if (slashes > 1)
        return false;
    const int at = int(text.indexOf('/'));
    const QString address = text.left(at);
    const QString prefix = text.mid(at + 1);
    if (!isAddressLiteral(address) || !isDecimal(prefix))
        return false;
    const int bits = prefix.toInt();
    return bits <= (address.contains(':') ? 128 : 32);
}

QStringList ProxyConfig::distinctInOrder(const QStringList& entries)
{
    QStringList out;
    // The set answers whether an entry was seen, while the list keeps the order of first
    // appearance: a, b, a gives a, b.
    QSet<QString> seen;
    for (const QString& e : entries) {
        if (seen.contains(e))
            continue;
        seen.insert(e);
        out.push_back(e);
    }
    return out;
}

// Rewrites an entry label by label. "full:*.example.com" splits into "*", "example" and "com"; the
// star becomes "[^.]+", one non-empty label, and the result is "regexp:^[^.]+\.example\.com$". A
// star inside a longer label is escaped like the other metacharacters.
QString ProxyConfig::wildcardToRegexp(const QString& entry, const QString& prefix)
{
    const QString rest = entry.mid(prefix.size()).trimmed();
    // Without a star the entry keeps its own prefix and form, less the white space around the
    // name.
    if (rest.isEmpty() || !rest.contains('*'))
        return prefix + rest;
    static const QString meta = QStringLiteral("\\^$.|?*+()[]{}/");
    QStringList labels;
    for (const QString& label : rest.split('.')) {
        if (label == "*") {
            labels.push_back("[^.]+");
            continue;
        }
        QString escaped;
        escaped.reserve(label.size() * 2);
        for (QChar c : label) {
            if (meta.contains(c))
                escaped.append('\\');
            escaped.append(c);
        }
        labels.push_back(escaped);
    }
    const QString joined = labels.join("\\.");
    // A "domain:" entry also covers names below it, so any number of leading labels is allowed
    // before the pattern. A "full:" entry is anchored at both ends with nothing added.
    if (prefix == "domain:")
        return "regexp:^(?:[^.]+\\.)*" + joined + "$";
    return "regexp:^" + joined + "$";
}

QStringList ProxyConfig::extractDomainRules(const QStringList& entries)
{
    QStringList out;
    for (const QString& e : entries) {
        if (!isDomainRule(e))
            continue;
        QString rule = e;
        if (e.startsWith("domain:"))
            rule = wildcardToRegexp(e, "domain:");
        else if (e.startsWith("full:"))
            rule = wildcardToRegexp(e, "full:");
        // Compared after the rewrite, so "domain: a.com" and "domain:a.com" leave a single rule.
        if (!out.contains(rule))
            out.push_back(rule);
    }
    return out;
}

// The counterpart of extractDomainRules for the same lists. Domain rules are skipped without a log
// line because the other pass takes them; what neither pass accepts is logged and left out.
QStringList ProxyConfig::_extractIpRules(const QStringList& entries)
{
    QStringList out;
    for (const QString& e : entries) {
        if (isDomainRule(e))
            continue;
        if (e.startsWith("geoip:") || isIpOrCidr(e)) {
            if (!out.contains(e))
                out.push_back(e);
            continue;
        }
        Log::info("ProxyConfig", "_extractIpRules: dropping unrecognised entry \"" + e +
                                     "\" (not a domain rule, not geoip:, not a valid IP/CIDR)");
    }
    return out;
}

// Appends the rules in a fixed order: blocked, private networks, the mainland lists, direct,
// proxy, ads, and last a rule for all TCP and UDP. A consumer that takes the first match depends
// on that order, so a new rule must go before the last one.
Json ProxyConfig::buildRouting(bool blockAds, RouteMode mode, const std::optional<RoutingRules>& rules)
{
    const bool ruleMode = mode == RouteMode::rule;
    QStringList bd, bi, dd, di, pd, pi;
    // In the other modes, or without entries, the six lists stay empty and the tests below add
    // nothing for them. The static isNotEmpty also covers an absent set, so the dereferences are
    // valid.
    if (ruleMode && RoutingRules::isNotEmpty(rules)) {
        bd = extractDomainRules(rules->blockDomains());
        bi = _extractIpRules(rules->blockDomains());
        dd = distinctInOrder(extractDomainRules(rules->directDomains()) + extractDomainRules(rules->directIps()));
        di = distinctInOrder(_extractIpRules(rules->directDomains()) + _extractIpRules(rules->directIps()));
        pd = extractDomainRules(rules->proxyDomains());
        pi = _extractIpRules(rules->proxyDomains());
    }

    Json rl = Json::array();
    if (!bd.isEmpty()) rl.push_back(ruleObject("do", bd, "x0"));
    if (!bi.isEmpty()) rl.push_back(ruleObject("ip", bi, "x0"));
    rl.push_back(ruleObject("ip", privateNetworks(), "d0"));
    if (ruleMode) {
        rl.push_back(ruleObject("ip", chinaIps(), "d0"));
        rl.push_back(ruleObject("do", chinaDomains(), "d0"));
    }
    if (!dd.isEmpty()) rl.push_back(ruleObject("do", dd, "d0"));
    if (!di.isEmpty()) rl.push_back(ruleObject("ip", di, "d0"));
    if (!pd.isEmpty()) rl.push_back(ruleObject("do", pd, "p0"));
    if (!pi.isEmpty()) rl.push_back(ruleObject("ip", pi, "p0"));
    // Placed after the rule set's own direct and proxy rules, so those come first for a domain
    // that is also in the ads group.
    if (ruleMode && blockAds) rl.push_back(ruleObject("do", adsDomains(), "x0"));
    Json network = Json::object();
    network["tp"] = "f";
    network["network"] = "tcp,udp";
    network["ot"] = "p0";
    rl.push_back(std::move(network));

    Json section = Json::object();
    section["ds"] = "in";
    section["rl"] = std::move(rl);
    return section;
}
