#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// One inbound listener of the configuration document ("I").
struct InboundEntry {
    enum class Kind { socks, http };
    std::string tag;
    Kind kind = Kind::socks;
    std::string listen = "127.0.0.1";
    int port = 0;
    std::vector<std::pair<std::string, std::string>> accounts;
    bool requireAuth() const { return !accounts.empty(); }
};

// One outbound of the document ("O") or of a later in-place swap.
struct OutboundEntry {
    std::string tag;
    std::string code;
    nlohmann::json entry;
    bool isBlock() const { return code == "b4"; }
};

// One routing rule ("R"."rl"): exactly one matcher and the target outbound tag.
struct RouteRuleEntry {
    std::vector<std::string> domains;
    std::vector<std::string> ips;
    bool matchesNetwork = false;
    std::string target;
};

// The parts of the configuration document the stand-in acts on; the rest (DNS, policy, sniffing,
// node-protocol keys) is accepted and ignored because traffic goes straight to its destination.
class CoreConfig {
public:
    static std::optional<CoreConfig> parse(const std::string& text, std::string* error);
    static std::optional<OutboundEntry> parseOutbound(const nlohmann::json& entry, std::string* error);

    std::vector<InboundEntry> inbounds;
    std::vector<OutboundEntry> outbounds;
    std::vector<RouteRuleEntry> rules;
    std::string domainStrategy;
    std::string logLevel = "warning";

private:
    static std::optional<CoreConfig> parseDocument(const std::string& text, std::string* error);
};
