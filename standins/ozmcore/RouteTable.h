#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "CoreConfig.h"

// The routing rules of one running engine, compiled once: picks the outbound tag for a destination.
// Domain rules understand "domain:", "full:", "keyword:" and "regexp:"; IP rules understand addresses,
// CIDR ranges and "geoip:private". Other geosite/geoip categories need the geo databases this
// stand-in does not have, so they never match.
class RouteTable {
public:
    RouteTable() = default;
    RouteTable(const std::vector<RouteRuleEntry>& rules, const std::string& domainStrategy);

    // The tag of the first rule that matches the destination's name (empty for an address literal) or
    // one of its addresses (empty when not looked up); an empty answer means no rule matched.
    std::string route(const std::string& host, const std::vector<asio::ip::address>& addresses) const;
    // "in" (IP if non-match) and "ip" (IP on demand) ask for a name lookup before the IP rules apply.
    bool resolvesWhenUnmatched() const { return m_domainStrategy == "in" || m_domainStrategy == "ip"; }
    bool resolvesFirst() const { return m_domainStrategy == "ip"; }

    static bool addressInRule(const asio::ip::address& address, const std::string& rule);

private:
    struct DomainMatcher {
        enum class Kind { suffix, full, keyword, regex } kind;
        std::string text;
        std::optional<std::regex> pattern;
    };
    struct Rule {
        std::vector<DomainMatcher> domains;
        std::vector<std::string> ips;
        bool matchesNetwork = false;
        std::string target;
    };
    static bool domainMatches(const DomainMatcher& matcher, const std::string& host);

    std::vector<Rule> m_rules;
    std::string m_domainStrategy;
};
