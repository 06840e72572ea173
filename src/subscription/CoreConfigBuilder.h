#pragma once

#include <any>
#include <functional>
#include <optional>

#include <QString>

#include <QCoroTask>

#include "foundation/CachedSubscriptionInfo.h"
#include "foundation/Enums.h"
#include "foundation/Json.h"
#include "foundation/LanProxyCreds.h"
#include "subscription/LanListen.h"
#include "subscription/RoutingRules.h"
#include "subscription/ServerNode.h"

class SettingsService;

// Builds the native core's configuration document for one connect: gathers the settings, the LAN
// listener credentials, the session's ports and route mode and the cached h2 profiles, and assembles
// the sections of ProxyConfig in the core's fixed key order ("L", "D", "I", "O", "R", "P",
// "h2_profiles"). The connection engine owns the session values and calls in here.
class CoreConfigBuilder {
public:
    // The connect's own values, held by the connection service.
    struct Session {
        int socksPort = 21080;
        int httpPort = 21081;
        RouteMode routeMode = RouteMode::rule;
    };
    using LanCredentialsReader = std::function<QCoro::Task<std::optional<LanProxyCredentials>>()>;
    // Reads the h2 profiles out of a typed record in the cache's subscription-info slot: nullopt when
    // the record is not of that type, else the record's (possibly absent) profiles text.
    using TypedInfoReader = TypedInfoMember;

    CoreConfigBuilder();  // the process-wide settings and LAN credentials
    CoreConfigBuilder(SettingsService* settings, LanCredentialsReader lanCredentials);

    // The compact JSON text of the document. Throws the build's errors (StateError for LAN exposure
    // that cannot be honoured, OutboundBuildError for a node whose outbound cannot be built).
    QCoro::Task<QString> buildCoreConfig(ServerNode node, std::optional<RoutingRules> rules, Session session);
    // The same with the rules that the installed RoutingRulesSource gives for the session's route mode.
    QCoro::Task<QString> buildCoreConfig(ServerNode node, Session session);

    static Json buildConfigDocument(bool allowIntranetDns, bool isRuleMode, const std::optional<QString>& h2Profiles,
                                    int httpPort, const std::optional<LanListen>& lan, bool localProxyEnabled,
                                    const ServerNode& node, RouteMode routeMode,
                                    const std::optional<RoutingRules>& rules, int socksPort);

    // The h2 profiles text of the cached subscription metadata, or none.
    static std::optional<QString> currentH2ProfilesJson();
    // The subscription-metadata service installs the reader of its own record type here.
    static void setTypedInfoReader(TypedInfoReader reader);
    // A raw "h2_profiles" value as text: a text trimmed (none when empty or "{}"), an empty map none,
    // anything else its JSON text.
    static std::optional<QString> normaliseH2Profiles(const Json& value);

private:
    SettingsService* m_settings;
    LanCredentialsReader m_lanCredentials;
};
