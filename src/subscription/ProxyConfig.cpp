/*
 * Assembles the DNS, inbound, policy and outbound sections of the core's configuration as JSON
 * values that the caller then owns. Nothing is kept between calls. The inbound builder checks its
 * LAN and local-proxy settings before it creates any entry, so a bad combination throws instead of
 * giving a partial list. The outbound builder starts from the node's compact entry, completes its
 * socket options with one of two default helpers picked by protocol, and appends two fixed
 * entries.
 */
#include "subscription/ProxyConfig.h"

#include "foundation/Log.h"
#include "subscription/AirportDnsSource.h"
#include "subscription/CompactOutbound.h"
#include "foundation/Errors.h"

namespace {

Json stringArray(const QStringList& list)
{
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

Json sniffing()
{
    Json sf = Json::object();
    sf["e"] = true;
    sf["dov"] = Json::array({"http", "tls"});
    return sf;
}

}  // namespace

// Yields an empty array, not null, when disallowed, so the DNS builder can append to the result
// either way.
Json ProxyConfig::intranetDnsEntries(bool allowIntranetDns)
{
    Json out = Json::array();
    if (allowIntranetDns) {
        Json system = Json::object();
        system["a"] = "system";
        system["expectIPs"] = Json::array({"geoip:private"});
        out.push_back(std::move(system));
    }
    return out;
}

Json ProxyConfig::buildDns(bool allowIntranetDns, RouteMode mode, const std::optional<RoutingRules>& rules)
{
    const AirportDnsSource* source = AirportDnsSource::current();
    // A missing source and an empty list are treated alike: both lead to the fixed addresses
    // below.
    const QStringList api = source ? source->dnsList() : QStringList();
    if (api.isEmpty())
        Log::info("ProxyConfig", "API DNS empty, using fallback");
    else
        Log::info("ProxyConfig", "Using API DNS: [" + api.join(", ") + "]");

    Json servers = intranetDnsEntries(allowIntranetDns);
    // Provider rules count in rule mode only; in any other mode the full server list is used even
    // when rules are given.
    const bool withProviderRules = mode == RouteMode::rule && RoutingRules::isNotEmpty(rules);
    if (mode == RouteMode::rule && !withProviderRules) {
        servers.push_back(api.isEmpty() ? std::string("8.8.8.8") : api.first().toStdString());
        Json cn = Json::object();
        cn["a"] = "223.5.5.5";
        cn["p"] = 53;
        cn["dm"] = Json::array({"geosite:cn", "geosite:apple-cn", "geosite:google-cn", "geosite:tld-cn"});
        servers.push_back(std::move(cn));
        servers.push_back("localhost");
    } else {
        if (api.isEmpty()) {
            servers.push_back("8.8.8.8");
            servers.push_back("1.1.1.1");
        } else {
            for (const QString& s : api)
                servers.push_back(s.toStdString());
        }
        servers.push_back("localhost");
    }

    Json dns = Json::object();
    dns["sv"] = std::move(servers);
    dns["qs"] = "v4";
    return dns;
}

Json ProxyConfig::buildInbounds(int httpPort, const std::optional<LanListen>& lan, bool localProxyEnabled,
                                int socksPort)
{
    // With the local proxy off and no LAN exposure, an empty list is a valid result and both ports
    // are ignored.
    if (!localProxyEnabled) {
        if (!lan)
            return Json::array();
        throw StateError(
            "localProxyEnabled=false is incompatible with lanExposure (LAN proxy exposure requires the local "
            "listener to be on). Disable LAN exposure first or re-enable the local proxy.");
    }
    if (lan && (lan->user.isEmpty() || lan->pass.isEmpty()))
        throw StateError(
            "LAN proxy exposure requires non-empty user + pass. Generate or enter credentials in Settings → LAN "
            "Proxy.");

    std::optional<Json> accounts;
    if (lan) {
        Json account = Json::object();
        account["user"] = lan->user.toStdString();
        account["pass"] = lan->pass.toStdString();
        accounts = Json::array({account});
    }
    const std::string listen = lan ? "0.0.0.0" : "127.0.0.1";

    // The two inbounds differ in their code, port and what their settings open with.
    auto inbound = [&](const char* code, int port, Json settings) {
        // Copied, not moved, because the lambda runs once per inbound and both need the same
        // accounts.
        if (accounts)
            settings["accounts"] = *accounts;
        Json in = Json::object();
        in["t"] = code;
        in["p"] = port;
        in["l"] = listen;
        in["c"] = code;
        in["s"] = std::move(settings);
        in["sf"] = sniffing();
        return in;
    };
    Json socksSettings = Json::object();
    socksSettings["au"] = accounts ? "password" : "noauth";
    socksSettings["u"] = true;
    Json socks = inbound("b1", socksPort, std::move(socksSettings));
    Json http = inbound("b2", httpPort, Json::object());
    return Json::array({std::move(socks), std::move(http)});
}

Json ProxyConfig::buildPolicy()
{
    Json level = Json::object();
    level["hs"] = 4;
    level["ci"] = 300;
    level["uo"] = 5;
    level["dlo"] = 5;
    level["bs"] = 64;
    Json levels = Json::object();
    levels["0"] = std::move(level);
    Json system = Json::object();
    system["su"] = false;
    system["sd"] = false;
    Json policy = Json::object();
    policy["ls"] = std::move(levels);
    policy["sy"] = std::move(system);
    return policy;
}

namespace {

// Tests for the key alone: a member set to null or false still counts as held and keeps its
// default from being added.
bool holdsAny(const Json& object, std::initializer_list<const char*> keys)
{
    for (const char* k : keys)
        if (object.contains(k))
            return true;
    return false;
}

}  // namespace

// Each default is skipped when any of its three spellings is there, so the caller's value wins.
// For example, {"tcpNoDelay": false} gains "ki" 30 but no "nd". Anything but a map gives just the
// two defaults.
Json ProxyConfig::withSockoptDefaults(const Json& sockopt)
{
    Json out = sockopt.is_object() ? sockopt : Json::object();
    if (!holdsAny(out, {"ki", "tcpKeepAliveInterval", "tcp_keep_alive_interval"}))
        out["ki"] = 30;
    if (!holdsAny(out, {"nd", "tcpNoDelay", "tcp_no_delay"}))
        out["nd"] = true;
    return out;
}

// Copies the members whose key is not listed, in their order, then adds the "nd" default if no
// spelling of it remains. For example, {"mark": 1, "ki": 15} becomes {"mark": 1, "nd": true}. Keys
// match exactly, so a new spelling has to be listed to be dropped.
Json ProxyConfig::lurmondSockoptDefaults(const Json& sockopt)
{
    static const char* const socketLevelSockoptKeys[] = {
        "bindAddr", "bind_addr", "fragment", "interface", "ki", "tcpCongestion", "tcpFastOpen",
        "tcpKeepAliveInterval", "tcp_congestion", "tcp_fast_open", "tcp_keep_alive_interval"};
    Json out = Json::object();
    if (sockopt.is_object()) {
        for (auto it = sockopt.begin(); it != sockopt.end(); ++it) {
            bool socketLevel = false;
            for (const char* k : socketLevelSockoptKeys)
                socketLevel = socketLevel || it.key() == k;
            if (!socketLevel)
                out[it.key()] = it.value();
        }
    }
    if (!holdsAny(out, {"nd", "tcpNoDelay", "tcp_no_delay"}))
        out["nd"] = true;
    return out;
}

Json ProxyConfig::buildEgressSet(const ServerNode& node)
{
    Json entry = compactOutboundForNode(node);
    entry["t"] = "p0";
    // A vesprin entry keeps its socket options exactly as the compact builder gave them.
    if (node.protocol != QLatin1String("vesprin")) {
        if (!entry.contains("ss") || !entry["ss"].is_object())
            entry["ss"] = Json::object();
        // Taken only after "ss" is sure to exist: adding a member to the entry can move its
        // storage and leave this reference dangling.
        Json& ss = entry["ss"];
        const auto so = ss.find("so");
        // An independent copy, since writing "so" back below may replace or move the member it was
        // read from.
        const Json current = so != ss.end() && so->is_object() ? *so : Json::object();
        Json withDefaults = node.protocol == QLatin1String("lurmond") ? lurmondSockoptDefaults(current)
                                                                      : withSockoptDefaults(current);
        if (withDefaults.empty())
            ss.erase("so");
        else
            ss["so"] = std::move(withDefaults);
    }

    Json direct = Json::object();
    direct["c"] = "b3";
    direct["t"] = "d0";
    Json directSettings = Json::object();
    directSettings["ds"] = "ui";
    direct["s"] = std::move(directSettings);
    Json block = Json::object();
    block["c"] = "b4";
    block["t"] = "x0";
    return Json::array({std::move(entry), std::move(direct), std::move(block)});
}
