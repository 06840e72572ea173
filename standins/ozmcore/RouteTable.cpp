/*
 * Prepares textual routing rules as matchers at construction, then walks them in order for a
 * destination. The constructor sorts domain entries into four kinds by their prefix, while IP
 * entries stay as text and are parsed again at lookup by addressInRule() and inCidr(). route()
 * lowercases the host, tries a rule's domains before its IPs and stops at the first rule that
 * fits, so the order of the rules decides the answer. Nothing here changes the table after
 * construction.
 */
#include "RouteTable.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {
std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a non-ASCII byte in a plain char could give.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    // rfind limited to position 0 can only match at the start, so the rest of the text is not
    // scanned.
    return text.rfind(prefix, 0) == 0;
}

bool inCidr(const asio::ip::address& address, const std::string& networkText, int prefix)
{
    asio::error_code ec;
    auto network = asio::ip::make_address(networkText, ec);
    if (ec)
        return false;
    auto a = address;
    // An IPv4-mapped IPv6 address is compared as the IPv4 address it carries.
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4() != network.is_v4())
        return false;
    if (a.is_v4()) {
        if (prefix < 0 || prefix > 32)
            return false;
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
        return (a.to_v4().to_uint() & mask) == (network.to_v4().to_uint() & mask);
    }
    if (prefix < 0 || prefix > 128)
        return false;
    const auto x = a.to_v6().to_bytes();
    const auto y = network.to_v6().to_bytes();
    int bits = prefix;
    for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        // Full bytes are compared whole and the last partial byte by its high bits only. For
        // fc00::/7 the mask is 0xfe, so an address starting with 0xfd matches, as 0xfd & 0xfe is
        // 0xfc.
        const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((x[i] & mask) != (y[i] & mask))
            return false;
    }
    return true;
}
}

RouteTable::RouteTable(const std::vector<RouteRuleEntry>& rules, const std::string& domainStrategy)
    : m_domainStrategy(domainStrategy)
{
    for (const auto& item : rules) {
        Rule rule;
        rule.target = item.target;
        rule.matchesNetwork = item.matchesNetwork;
        rule.ips = item.ips;
        // An entry without one of the four prefixes is dropped, a bare "example.com" included.
        for (const auto& text : item.domains) {
            DomainMatcher matcher{DomainMatcher::Kind::suffix, {}, std::nullopt};
            if (startsWith(text, "domain:")) {
                // Stored in lower case because route() lowercases the host; together they make the
                // comparison ignore case.
                matcher.text = lower(text.substr(7));
            } else if (startsWith(text, "full:")) {
                matcher.kind = DomainMatcher::Kind::full;
                matcher.text = lower(text.substr(5));
            } else if (startsWith(text, "keyword:")) {
                matcher.kind = DomainMatcher::Kind::keyword;
                matcher.text = lower(text.substr(8));
            } else if (startsWith(text, "regexp:")) {
                matcher.kind = DomainMatcher::Kind::regex;
                try {
                    // The client writes "(?:...)" groups, which ECMAScript syntax understands.
                    matcher.pattern.emplace(text.substr(7), std::regex::ECMAScript | std::regex::icase);
                } catch (const std::regex_error&) {
                    // A malformed pattern loses only this entry; the rule and its other entries
                    // stay.
                    continue;
                }
            } else {
                continue; // geosite: and unknown prefixes need data this core does not carry
            }
            rule.domains.push_back(std::move(matcher));
        }
        m_rules.push_back(std::move(rule));
    }
}

bool RouteTable::domainMatches(const DomainMatcher& matcher, const std::string& host)
{
    switch (matcher.kind) {
    case DomainMatcher::Kind::suffix:
        if (matcher.text.empty())
            return false;
        return host == matcher.text
            || (host.size() > matcher.text.size() && host.compare(host.size() - matcher.text.size(), matcher.text.size(), matcher.text) == 0
                && host[host.size() - matcher.text.size() - 1] == '.');
    case DomainMatcher::Kind::full:
        return host == matcher.text;
    case DomainMatcher::Kind::keyword:
        return !matcher.text.empty() && host.find(matcher.text) != std::string::npos;
    case DomainMatcher::Kind::regex:
        // A search, not a full match: the pattern may hit anywhere in the host unless it carries
        // its own anchors.
        return matcher.pattern && std::regex_search(host, *matcher.pattern);
    }
    return false;
}

bool RouteTable::addressInRule(const asio::ip::address& address, const std::string& rule)
{
    if (rule == "geoip:private") {
        static const std::array<std::pair<const char*, int>, 10> privateRanges{{{"10.0.0.0", 8}, {"172.16.0.0", 12},
            {"192.168.0.0", 16}, {"127.0.0.0", 8}, {"169.254.0.0", 16}, {"100.64.0.0", 10}, {"0.0.0.0", 8},
            {"::1", 128}, {"fc00::", 7}, {"fe80::", 10}}};
        return std::any_of(privateRanges.begin(), privateRanges.end(),
            [&](const auto& range) { return inCidr(address, range.first, range.second); });
    }
    if (startsWith(rule, "geoip:"))
        return false;
    const auto slash = rule.find('/');
    if (slash == std::string::npos) {
        asio::error_code ec;
        auto literal = asio::ip::make_address(rule, ec);
        if (ec)
            return false;
        // A plain address is a range of full length, so all its bits must agree.
        return inCidr(address, rule, literal.is_v4() ? 32 : 128);
    }
    try {
        return inCidr(address, rule.substr(0, slash), std::stoi(rule.substr(slash + 1)));
    } catch (...) {
        return false;
    }
}

std::string RouteTable::route(const std::string& host, const std::vector<asio::ip::address>& addresses) const
{
    const std::string name = lower(host);
    for (const auto& rule : m_rules) {
        // Such a rule takes any destination without looking at name or address, so rules after it
        // are not reached.
        if (rule.matchesNetwork)
            return rule.target;
        // Without this test a pattern such as ".*" would match the empty name of an address
        // literal.
        if (!name.empty())
            for (const auto& matcher : rule.domains)
                if (domainMatches(matcher, name))
                    return rule.target;
        for (const auto& ipRule : rule.ips)
            for (const auto& address : addresses)
                if (addressInRule(address, ipRule))
                    return rule.target;
    }
    return {};
}
