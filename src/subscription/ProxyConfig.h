#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "foundation/Enums.h"
#include "foundation/Json.h"
#include "subscription/LanListen.h"
#include "subscription/RoutingRules.h"

class ServerNode;

// The section builders of the native core's configuration document: DNS, inbounds, outbounds,
// routing and policy, each a pure function of its arguments (the DNS section also reads the airport's
// DNS list through AirportDnsSource). Keys are written in the core's fixed order.
class ProxyConfig {
public:
    // Routing section "R".
    static Json buildRouting(bool blockAds, RouteMode mode, const std::optional<RoutingRules>& rules);
    static QStringList extractDomainRules(const QStringList& entries);
    static QStringList _extractIpRules(const QStringList& entries);
    static QString wildcardToRegexp(const QString& entry, const QString& prefix);
    static bool isDomainRule(const QString& text);
    static bool isIpOrCidr(const QString& text);
    static QStringList distinctInOrder(const QStringList& entries);

    // The built-in lists of the routing section.
    static const QStringList& privateNetworks();
    static const QStringList& chinaIps();
    static const QStringList& chinaDomains();
    static const QStringList& adsDomains();

    // DNS section "D".
    static Json buildDns(bool allowIntranetDns, RouteMode mode, const std::optional<RoutingRules>& rules);
    static Json intranetDnsEntries(bool allowIntranetDns);

    // Inbound list "I". Throws StateError for LAN exposure that cannot be honoured.
    static Json buildInbounds(int httpPort, const std::optional<LanListen>& lan, bool localProxyEnabled,
                              int socksPort);

    // Outbound list "O": the node's entry tagged "p0" with socket defaults, then direct and block.
    // Throws the outbound builders' errors (OutboundBuildError).
    static Json buildEgressSet(const ServerNode& node);
    static Json withSockoptDefaults(const Json& sockopt);
    static Json lurmondSockoptDefaults(const Json& sockopt);

    // Policy section "P".
    static Json buildPolicy();
};
