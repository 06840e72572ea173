/*
 * Assembles the JSON configuration text for one node from the session's ports and route mode, the
 * routing rules and the stored settings. The overload without rules fetches them from the current
 * source and hands over to the other, which settles LAN listening, picks up the cached h2 profiles
 * and has buildConfigDocument put the sections together. The typed info reader is shared by every
 * builder in the process, so it has to be set before a build that should use it.
 */
#include "subscription/CoreConfigBuilder.h"

#include <memory>

#include "foundation/ApiMemoryCache.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/SettingsService.h"
#include "subscription/ProxyConfig.h"
#include "subscription/RoutingRulesSource.h"

namespace {

CoreConfigBuilder::TypedInfoReader& typedInfoReader()
{
    // Built on first use, so setting the reader during start-up does not depend on the
    // initialisation order of other statics.
    static CoreConfigBuilder::TypedInfoReader reader;
    return reader;
}

}  // namespace

CoreConfigBuilder::CoreConfigBuilder()
    : CoreConfigBuilder(&SettingsService::instance(), [] { return LanProxyCreds::instance().read(); })
{
}

// The settings pointer is borrowed; it must stay valid for as long as the builder and its running
// tasks.
CoreConfigBuilder::CoreConfigBuilder(SettingsService* settings, LanCredentialsReader lanCredentials)
    : m_settings(settings), m_lanCredentials(std::move(lanCredentials))
{
}

// The arguments are taken by value because the coroutine can suspend while reading credentials,
// when a caller's references might already be gone. The builder itself must also outlive the task,
// since its members are read after that wait.
QCoro::Task<QString> CoreConfigBuilder::buildCoreConfig(ServerNode node, std::optional<RoutingRules> rules,
                                                        Session session)
{
    std::optional<LanListen> lan;
    if (m_settings->lanProxyEnabled()) {
        const std::optional<LanProxyCredentials> creds = co_await m_lanCredentials();
        // LAN listening needs complete credentials. Otherwise `lan` stays empty and the build
        // carries on without it rather than failing.
        if (creds && creds->isComplete())
            lan = LanListen{QStringLiteral("0.0.0.0"), creds->user, creds->pass};
        else
            Log::info("RustCore", "LAN proxy toggle is ON but credentials are missing — falling back to "
                                  "loopback-only. User needs to set credentials in Settings → LAN Proxy.");
    }
    const Json document = buildConfigDocument(m_settings->intranetDnsAllowed(), session.routeMode == RouteMode::rule,
                                              currentH2ProfilesJson(), session.httpPort, lan,
                                              m_settings->localProxyEnabled(), node, session.routeMode, rules,
                                              session.socksPort);
    co_return json::toText(document);
}

QCoro::Task<QString> CoreConfigBuilder::buildCoreConfig(ServerNode node, Session session)
{
    std::optional<RoutingRules> rules;
    // With no current source the rules stay empty, and the build still goes ahead.
    if (RoutingRulesSource* source = RoutingRulesSource::current())
        rules = co_await source->rulesForRouteMode(session.routeMode);
    co_return co_await buildCoreConfig(std::move(node), std::move(rules), session);
}

// Reads no settings of its own: the caller passes them in, and only the wrapping of h2 profiles
// consults the clock here.
Json CoreConfigBuilder::buildConfigDocument(bool allowIntranetDns, bool isRuleMode,
                                            const std::optional<QString>& h2Profiles, int httpPort,
                                            const std::optional<LanListen>& lan, bool localProxyEnabled,
                                            const ServerNode& node, RouteMode routeMode,
                                            const std::optional<RoutingRules>& rules, int socksPort)
{
    Json dns = ProxyConfig::buildDns(allowIntranetDns, routeMode, rules);
    Json inbounds = ProxyConfig::buildInbounds(httpPort, lan, localProxyEnabled, socksPort);
    Json outbounds = ProxyConfig::buildEgressSet(node);
    Json routing = ProxyConfig::buildRouting(isRuleMode, routeMode, rules);
    Json policy = ProxyConfig::buildPolicy();

    Json log = Json::object();
    log["lv"] = "warning";
    Json document = Json::object();
    document["L"] = std::move(log);
    document["D"] = std::move(dns);
    document["I"] = std::move(inbounds);
    document["O"] = std::move(outbounds);
    document["R"] = std::move(routing);
    document["P"] = std::move(policy);

    if (h2Profiles && !h2Profiles->isEmpty()) {
        // A profiles text that does not decode, or is no object, is simply left out.
        if (const auto decoded = json::parse(*h2Profiles); decoded && decoded->is_object()) {
            // An object with a "version" key counts as already wrapped and goes in unchanged. Any
            // other object becomes the "profiles" member of a new wrapper, so {"a":{}} turns into
            // {"version":1700000000,"profiles":{"a":{}}}.
            if (decoded->contains("version")) {
                document["h2_profiles"] = *decoded;
            } else {
                Json wrapped = Json::object();
                // Milliseconds to seconds: 1700000000123 gives 1700000000.
                wrapped["version"] = Clock::nowMs() / 1000;
                wrapped["profiles"] = *decoded;
                document["h2_profiles"] = std::move(wrapped);
            }
        }
    }
    return document;
}

void CoreConfigBuilder::setTypedInfoReader(TypedInfoReader reader) { typedInfoReader() = std::move(reader); }

// Reduces null, blank text, "{}" and an empty object to no value. Other strings come back trimmed
// but unparsed, and other values as their JSON text; an array such as [1] therefore passes here
// and is dropped later by buildConfigDocument's object check.
std::optional<QString> CoreConfigBuilder::normaliseH2Profiles(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
        if (text.isEmpty() || text == "{}")
            return std::nullopt;
        return text;
    }
    if (value.is_object() && value.empty())
        return std::nullopt;
    return json::toText(value);
}

std::optional<QString> CoreConfigBuilder::currentH2ProfilesJson()
{
    return cachedSubscriptionInfoMember(typedInfoReader(), [](const Json& raw) -> std::optional<QString> {
        const auto it = raw.find("h2_profiles");
        // A null "h2_profiles" falls through to the camel-case key, but an empty one does not: {}
        // here ends the search with no value.
        if (it != raw.end() && !it->is_null())
            return normaliseH2Profiles(*it);
        const auto camel = raw.find("h2Profiles");
        if (camel != raw.end())
            return normaliseH2Profiles(*camel);
        return std::nullopt;
    });
}
