#include "foundation/SettingsService.h"

#include <algorithm>

#include <QStringList>

#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/PreferencesStore.h"
#include "foundation/ServiceSlot.h"

namespace {

constexpr const char* kTag = "SettingsService";

QString orNull(const std::optional<bool>& v) { return v ? (*v ? QStringLiteral("true") : QStringLiteral("false")) : QStringLiteral("null"); }
QString orNull(const std::optional<QString>& v) { return v ? *v : QStringLiteral("null"); }
QString boolText(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

// Both ports in one save (an absent port removes its key). Not a coroutine: the setters that call it are, and
// g++ 12 mishandles braced lists inside them.
bool storePortPair(PreferencesStore& p, std::optional<int> socks, std::optional<int> http)
{
    std::vector<std::pair<QString, std::optional<Json>>> changes;
    changes.emplace_back(QLatin1String(SettingsService::kLocalSocksPortKey), socks ? std::optional<Json>(*socks) : std::nullopt);
    changes.emplace_back(QLatin1String(SettingsService::kLocalHttpPortKey), http ? std::optional<Json>(*http) : std::nullopt);
    return p.setAll(changes);
}

QString storedTunnelName(TunnelMode mode) { return mode == TunnelMode::tun ? QStringLiteral("tun") : QStringLiteral("system_proxy"); }

}  // namespace

SettingsService::SettingsService(PreferencesStore* preferences, QObject* parent) : QObject(parent), m_source(preferences)
{
}

SettingsService& SettingsService::instance() { return ServiceSlot<SettingsService>::get(); }

PreferencesStore& SettingsService::preferences()
{
    if (!m_preferences)
        m_preferences = m_source ? m_source : &PreferencesStore::instance();
    return *m_preferences;
}

// Every setter writes before it changes the value it shows: a failed write throws and leaves the setting as
// stored, so nothing on screen claims a change that a restart would lose.
void SettingsService::check(bool written, const char* key) const
{
    if (!written)
        throw GeneralError(QStringLiteral("could not write the preference %1").arg(QLatin1String(key)));
}

QCoro::Task<void> SettingsService::init()
{
    preferences();
    load();
    co_return;
}

void SettingsService::load()
{
    PreferencesStore& p = preferences();
    m_language = p.getString(kLanguageKey);

    const QString theme = p.getString(kThemeKey).value_or(QStringLiteral("dark"));
    m_theme = theme == QLatin1String("light")    ? AppThemeMode::light
              : theme == QLatin1String("system") ? AppThemeMode::system
                                                 : AppThemeMode::dark;

    m_autoConnect = p.getBool(kAutoConnectKey);
    m_killSwitch = p.getBool(kKillSwitchKey);
    m_notifications = p.getBool(kNotificationsKey);
    m_crashReport = p.getBool(kCrashReportKey);
    m_allowIntranetDns = p.getBool(kAllowIntranetDnsKey);

    const QStringList favourites = p.getStringList(kFavoriteNodesKey).value_or(QStringList());
    m_favoriteNodes = QSet<QString>(favourites.begin(), favourites.end());
    m_lastUsedNode = p.getString(kLastUsedNodeKey);
    m_routeMode = p.getString(kRouteModeKey).value_or(QStringLiteral("rule"));

    if (const auto tunnel = p.getString(kTunnelModeKey))
        m_tunnelMode = *tunnel == QLatin1String("tun") ? TunnelMode::tun : TunnelMode::systemProxy;
    else
        m_tunnelMode.reset();

    loadConnectionHistory();

    Log::info(kTag, QStringLiteral("Loaded settings: language=%1, theme=%2, autoConnect=%3, killSwitch=%4, "
                                   "notifications=%5, crashReport=%6, routeMode=%7, tunnelMode=%8")
                        .arg(orNull(m_language), enumText(m_theme), orNull(m_autoConnect), orNull(m_killSwitch),
                             orNull(m_notifications), orNull(m_crashReport), m_routeMode,
                             m_tunnelMode ? enumText(*m_tunnelMode) : QStringLiteral("null")));
}

// Ports ------------------------------------------------------------------------------------------------

int SettingsService::localSocksPort() const { return readLocalProxyPort(kLocalSocksPortKey, kDefaultSocksPort, true); }

int SettingsService::localHttpPort() const { return readLocalProxyPort(kLocalHttpPortKey, kDefaultHttpPort, false); }

int SettingsService::readLocalProxyPort(const QString& key, int defaultPort, bool isSocks) const
{
    if (!m_preferences)
        return defaultPort;
    const auto stored = m_preferences->getInt(key);
    if (!stored)
        return defaultPort;
    if (*stored < kMinPort || *stored > kMaxPort) {
        Log::info(kTag, QStringLiteral("%1 stored value %2 out of [%3, %4] — falling back to default %5. "
                                       "Possible prefs tampering or interrupted migration.")
                            .arg(key)
                            .arg(*stored)
                            .arg(kMinPort)
                            .arg(kMaxPort)
                            .arg(defaultPort));
        return defaultPort;
    }
    const QString sibling = QLatin1String(isSocks ? kLocalHttpPortKey : kLocalSocksPortKey);
    const auto siblingValue = m_preferences->getInt(sibling);
    if (!siblingValue || *siblingValue != *stored)
        return int(*stored);
    Log::info(kTag, QStringLiteral("%1 (%2) collides with sibling %3 — prefs are inconsistent, falling back to "
                                   "default %4. User should re-set ports via Settings → Local Proxy.")
                        .arg(key)
                        .arg(*stored)
                        .arg(sibling)
                        .arg(defaultPort));
    return defaultPort;
}

bool SettingsService::localProxyEnabled() const
{
    return m_preferences ? m_preferences->getBool(kLocalProxyEnabledKey).value_or(true) : true;
}

bool SettingsService::lanProxyEnabled() const
{
    return m_preferences ? m_preferences->getBool(kLanProxyEnabledKey).value_or(false) : false;
}

bool SettingsService::hardCutoverOnSwitch() const
{
    return m_preferences ? m_preferences->getBool(kHardCutoverKey).value_or(false) : false;
}

// Setters ----------------------------------------------------------------------------------------------

QCoro::Task<void> SettingsService::setLanguage(QString code)
{
    if (code == QLatin1String("auto")) {
        check(preferences().remove(kLanguageKey), kLanguageKey);
        m_language.reset();
        Log::console(kTag, QStringLiteral("Language set to: auto (follow system)"));
    } else {
        check(preferences().setString(kLanguageKey, code), kLanguageKey);
        m_language = code;
        Log::console(kTag, QStringLiteral("Language set to: %1").arg(code));
    }
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setTheme(AppThemeMode mode)
{
    if (mode == m_theme)
        co_return;
    check(preferences().setString(kThemeKey, valueName(mode)), kThemeKey);
    m_theme = mode;
    Log::console(kTag, QStringLiteral("Theme set to: %1").arg(enumText(mode)));
    emit changed();
}

QCoro::Task<void> SettingsService::setThemeByName(QString name)
{
    const AppThemeMode mode = name == QLatin1String("light")    ? AppThemeMode::light
                              : name == QLatin1String("system") ? AppThemeMode::system
                                                                : AppThemeMode::dark;
    co_await setTheme(mode);
}

QCoro::Task<void> SettingsService::setNotifications(bool value)
{
    check(preferences().setBool(kNotificationsKey, value), kNotificationsKey);
    m_notifications = value;
    Log::console(kTag, QStringLiteral("Notifications set to: %1").arg(boolText(value)));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setAllowIntranetDns(bool value)
{
    check(preferences().setBool(kAllowIntranetDnsKey, value), kAllowIntranetDnsKey);
    m_allowIntranetDns = value;
    Log::console(kTag, QStringLiteral("AllowIntranetDns set to: %1").arg(boolText(value)));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setRouteMode(QString mode)
{
    if (mode == m_routeMode)
        co_return;
    check(preferences().setString(kRouteModeKey, mode), kRouteModeKey);
    m_routeMode = mode;
    Log::info(kTag, QStringLiteral("RouteMode set to: %1").arg(mode));
    emit changed();
}

QCoro::Task<void> SettingsService::setTunnelMode(TunnelMode mode)
{
    if (mode == tunnelMode())
        co_return;
    check(preferences().setString(kTunnelModeKey, storedTunnelName(mode)), kTunnelModeKey);
    m_tunnelMode = mode;
    Log::info(kTag, QStringLiteral("TunnelMode set to: %1").arg(storedTunnelName(mode)));
    emit changed();
}

QCoro::Task<void> SettingsService::setLocalProxyPorts(int socksPort, int httpPort)
{
    if (socksPort < kMinPort || socksPort > kMaxPort)
        throw InvalidArgumentError(QStringLiteral("socksPort out of range: %1 (must be 1024-65535)").arg(socksPort));
    if (httpPort < kMinPort || httpPort > kMaxPort)
        throw InvalidArgumentError(QStringLiteral("httpPort out of range: %1 (must be 1024-65535)").arg(httpPort));
    if (socksPort == httpPort)
        throw InvalidArgumentError(QStringLiteral("socksPort and httpPort must differ (both are %1)").arg(socksPort));
    // One save for the pair: half of it on disk could make the two ports collide at the next start.
    check(storePortPair(preferences(), socksPort, httpPort), kLocalSocksPortKey);
    Log::info(kTag, QStringLiteral("Local proxy ports overridden: SOCKS=%1, HTTP=%2 (takes effect on next reconnect)")
                        .arg(socksPort)
                        .arg(httpPort));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::resetLocalProxyPorts()
{
    check(storePortPair(preferences(), std::nullopt, std::nullopt), kLocalSocksPortKey);
    Log::info(kTag, QStringLiteral("Local proxy ports reset to defaults"));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setLocalProxyEnabled(bool value)
{
    check(preferences().setBool(kLocalProxyEnabledKey, value), kLocalProxyEnabledKey);
    Log::info(kTag, QStringLiteral("Local proxy listener %1 (takes effect on next reconnect)")
                        .arg(value ? QStringLiteral("ENABLED") : QStringLiteral("disabled")));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setLanProxyEnabled(bool value)
{
    check(preferences().setBool(kLanProxyEnabledKey, value), kLanProxyEnabledKey);
    Log::info(kTag, QStringLiteral("LAN proxy exposure %1 (takes effect on next reconnect)")
                        .arg(value ? QStringLiteral("ENABLED") : QStringLiteral("disabled")));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setHardCutoverOnSwitch(bool value)
{
    check(preferences().setBool(kHardCutoverKey, value), kHardCutoverKey);
    Log::info(kTag, QStringLiteral("hardCutoverOnNodeSwitch set to: %1").arg(boolText(value)));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setLastUsedNode(QString key)
{
    check(preferences().setString(kLastUsedNodeKey, key), kLastUsedNodeKey);
    m_lastUsedNode = key;
    co_return;
}

QCoro::Task<void> SettingsService::toggleFavoriteNode(QString key)
{
    const bool was = m_favoriteNodes.contains(key);
    if (was)
        m_favoriteNodes.remove(key);
    else
        m_favoriteNodes.insert(key);
    try {
        co_await saveFavoriteNodes();
    } catch (...) {
        if (was)
            m_favoriteNodes.insert(key);
        else
            m_favoriteNodes.remove(key);
        throw;
    }
    emit changed();
}

QCoro::Task<void> SettingsService::saveFavoriteNodes()
{
    QStringList list(m_favoriteNodes.begin(), m_favoriteNodes.end());
    list.sort();  // a set has no order of its own; a sorted list keeps the file stable between saves
    check(preferences().setStringList(kFavoriteNodesKey, list), kFavoriteNodesKey);
    co_return;
}

// Connection history -----------------------------------------------------------------------------------

void SettingsService::loadConnectionHistory()
{
    m_connectionHistory = {};
    if (!m_preferences)
        return;
    const auto text = m_preferences->getString(kConnectionHistoryKey);
    if (!text || text->trimmed().isEmpty())
        return;
    const auto doc = json::parse(*text);
    if (!doc || !doc->is_array()) {
        if (!doc) {
            // Nothing can be salvaged from it, but the next save must not silently destroy it either.
            m_preferences->setString(kUnreadableHistoryKey, *text);
            Log::info(kTag, QStringLiteral("connection history is not readable JSON (%1 chars); kept under %2")
                                .arg(text->size())
                                .arg(QLatin1String(kUnreadableHistoryKey)));
        }
        return;
    }
    QList<ConnectionHistoryEntry> entries;
    int skipped = 0;
    for (const Json& item : *doc) {
        if (!item.is_object())
            continue;
        try {
            entries.append(ConnectionHistoryEntry::fromJson(item));
        } catch (const std::exception& e) {
            // One bad record must not cost the others: skip it and keep reading.
            ++skipped;
            Log::info(kTag, QStringLiteral("skipped unreadable connection history entry: %1").arg(errorText(e)));
        }
    }
    if (skipped > 0)
        Log::info(kTag, QStringLiteral("connection history loaded with %1 entries, %2 skipped")
                            .arg(entries.size())
                            .arg(skipped));
    m_connectionHistory = std::move(entries);
}

QCoro::Task<void> SettingsService::addConnectionHistoryEntry(ConnectionHistoryEntry entry)
{
    QList<ConnectionHistoryEntry> next;
    next.reserve(kMaxHistory);
    next.append(std::move(entry));
    for (qsizetype i = 0; i < m_connectionHistory.size() && next.size() < kMaxHistory; ++i)
        next.append(m_connectionHistory.at(i));
    // Stored first: a failed save leaves the list the page shows as the disk holds it.
    storeConnectionHistory(next);
    m_connectionHistory = std::move(next);
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::removeHistoryEntry(int index)
{
    if (index < 0 || index >= m_connectionHistory.size())
        co_return;
    QList<ConnectionHistoryEntry> next = m_connectionHistory;
    next.removeAt(index);
    storeConnectionHistory(next);
    m_connectionHistory = std::move(next);
    emit changed();
}

QCoro::Task<void> SettingsService::clearConnectionHistory()
{
    check(preferences().remove(kConnectionHistoryKey), kConnectionHistoryKey);
    m_connectionHistory = {};
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::saveConnectionHistory()
{
    storeConnectionHistory(m_connectionHistory);
    co_return;
}

void SettingsService::storeConnectionHistory(const QList<ConnectionHistoryEntry>& entries)
{
    Json array = Json::array();
    for (const auto& entry : entries)
        array.push_back(entry.toJson());
    check(preferences().setString(kConnectionHistoryKey, json::toText(array)), kConnectionHistoryKey);
}
