/*
 * Loads the user's settings into fields, hands them to readers and saves each change. init()
 * obtains the preferences store and load() fills the fields; until a store handle exists, the
 * getters that read the store directly answer with defaults. A single-value setter awaits store(),
 * which saves on a worker and throws on failure, so the lines after the await run only once the
 * value is on record. Changes to the favourites and the connection history also queue on
 * m_listChanges, because each one builds on the list left by the one before.
 */
#include "foundation/SettingsService.h"

#include <algorithm>

#include <QStringList>

#include "foundation/DetachedTasks.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/PreferenceWrites.h"
#include "foundation/PreferencesStore.h"
#include "foundation/ServiceSlot.h"

namespace {

constexpr const char* kTag = "SettingsService";

// An absent setting is logged as "null", which keeps "never chosen" apart from an explicit false.
QString orNull(const std::optional<bool>& v) { return v ? (*v ? QStringLiteral("true") : QStringLiteral("false")) : QStringLiteral("null"); }
QString orNull(const std::optional<QString>& v) { return v ? *v : QStringLiteral("null"); }
QString boolText(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

// Both ports in one save (an absent port removes its key). Not a coroutine itself: g++ 12 mishandles braced
// lists inside one.
QCoro::Task<bool> storePortPair(PreferencesStore& p, std::optional<int> socks, std::optional<int> http)
{
    std::vector<std::pair<QString, std::optional<Json>>> changes;
    // The explicit std::optional<Json> gives the conditional its type, and the std::nullopt arm
    // converts to it. Both keys are put in the list whatever the arguments are, so a removal
    // travels in the same save as a write.
    changes.emplace_back(QLatin1String(SettingsService::kLocalSocksPortKey), socks ? std::optional<Json>(*socks) : std::nullopt);
    changes.emplace_back(QLatin1String(SettingsService::kLocalHttpPortKey), http ? std::optional<Json>(*http) : std::nullopt);
    return changePreferencesInWorker(p, std::move(changes));
}

// load() compares the stored text with "tun" and takes anything else as the system proxy, so the
// spelling here and there must stay the same.
QString storedTunnelName(TunnelMode mode) { return mode == TunnelMode::tun ? QStringLiteral("tun") : QStringLiteral("system_proxy"); }

}  // namespace

// Only remembers the pointer. m_preferences stays null until preferences() runs, and the const
// getters test that field.
SettingsService::SettingsService(PreferencesStore* preferences, QObject* parent) : QObject(parent), m_source(preferences)
{
}

SettingsService& SettingsService::instance() { return ServiceSlot<SettingsService>::get(); }

PreferencesStore& SettingsService::preferences()
{
    // Resolved once and then kept. The process-wide store is asked for only when the constructor
    // was given none, so an instance built on its own store never touches the shared one.
    if (!m_preferences)
        m_preferences = m_source ? m_source : &PreferencesStore::instance();
    return *m_preferences;
}

// Every setter writes before it changes the value it shows: a failed write throws and leaves the setting as
// stored, so nothing on screen claims a change that a restart would lose.
void SettingsService::check(bool written, const char* key) const
{
    // The key serves only to name the preference in the error text; the two port methods pass the
    // SOCKS key for the whole pair.
    if (!written)
        throw GeneralError(QStringLiteral("could not write the preference %1").arg(QLatin1String(key)));
}

// On a worker: a synced save can hold its thread for most of a second on a busy disk, and the setters are
// called from the interface thread. The saves reach the disk in the order they were asked for.
QCoro::Task<void> SettingsService::store(const char* key, std::optional<Json> value)
{
    // Raised before the first suspension, so a setter called while this save is waiting sees a
    // count above zero and does not trust the value shown.
    ++m_savesUnderWay;
    bool written = false;
    try {
        written = co_await changePreferenceInWorker(preferences(), QLatin1String(key), std::move(value));
    } catch (...) {
        // A failed save must lower the count too; otherwise it would never return to zero and
        // setTheme(), setRouteMode() and setTunnelMode() would never skip again.
        --m_savesUnderWay;
        throw;
    }
    // Lowered before check(), which may throw, so the count stays balanced when the write is
    // reported as failed.
    --m_savesUnderWay;
    check(written, key);
}

QCoro::Task<void> SettingsService::init()
{
    preferences();
    load();
    // Nothing above suspends; co_return makes this a coroutine, so an exception from load()
    // reaches the caller through the task.
    co_return;
}

// Assigns every loaded field even when its key is absent, so a second call leaves no value behind
// from a key that has since been removed.
void SettingsService::load()
{
    PreferencesStore& p = preferences();
    m_language = p.getString(kLanguageKey);

    // A missing key and an unknown name both end as dark.
    const QString theme = p.getString(kThemeKey).value_or(QStringLiteral("dark"));
    m_theme = theme == QLatin1String("light")    ? AppThemeMode::light
              : theme == QLatin1String("system") ? AppThemeMode::system
                                                 : AppThemeMode::dark;

    // These stay optional so that absent differs from false. The default is applied on reading:
    // with no key stored, crashReportAllowed() gives true and intranetDnsAllowed() gives false.
    m_autoConnect = p.getBool(kAutoConnectKey);
    m_killSwitch = p.getBool(kKillSwitchKey);
    m_notifications = p.getBool(kNotificationsKey);
    m_crashReport = p.getBool(kCrashReportKey);
    m_allowIntranetDns = p.getBool(kAllowIntranetDnsKey);

    const QStringList favourites = p.getStringList(kFavoriteNodesKey).value_or(QStringList());
    m_favoriteNodes = QSet<QString>(favourites.begin(), favourites.end());
    m_lastUsedNode = p.getString(kLastUsedNodeKey);
    // The text is taken as it stands, without a check against known modes.
    m_routeMode = p.getString(kRouteModeKey).value_or(QStringLiteral("rule"));

    if (const auto tunnel = p.getString(kTunnelModeKey))
        m_tunnelMode = *tunnel == QLatin1String("tun") ? TunnelMode::tun : TunnelMode::systemProxy;
    else
        m_tunnelMode.reset();

    // This reads m_preferences directly, which the preferences() call at the top has set by now.
    loadConnectionHistory();

    // A single arg() call with all the values fills the markers in one pass, so a stored text that
    // itself contains "%2" is not expanded.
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
    // A const method cannot call preferences() to obtain the store, so before that has happened
    // the default is the answer.
    if (!m_preferences)
        return defaultPort;
    const auto stored = m_preferences->getInt(key);
    if (!stored)
        return defaultPort;
    // Tested before the conversion to int below, which therefore sees only 1024 to 65535. A stored
    // 80 gives the default.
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
    // The sibling is read raw, not through its getter, which would call back into this method.
    // Both getters then see the same collision: 3000 stored under both keys yields 21080 for SOCKS
    // and 21081 for HTTP, two different ports again.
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
    // Two fall-backs with the same answer: value_or covers a missing key, the last operand covers
    // a store not yet obtained.
    return m_preferences ? m_preferences->getBool(kLocalProxyEnabledKey).value_or(true) : true;
}

bool SettingsService::lanProxyEnabled() const
{
    // Both fall-backs are false here, so LAN exposure needs a stored true.
    return m_preferences ? m_preferences->getBool(kLanProxyEnabledKey).value_or(false) : false;
}

bool SettingsService::hardCutoverOnSwitch() const
{
    return m_preferences ? m_preferences->getBool(kHardCutoverKey).value_or(false) : false;
}

// Setters ----------------------------------------------------------------------------------------------

QCoro::Task<void> SettingsService::setLanguage(QString code)
{
    // "auto" is never stored as text. With the key removed, the next load() leaves m_language
    // empty, the same state as the reset below.
    if (code == QLatin1String("auto")) {
        co_await store(kLanguageKey, std::nullopt);
        m_language.reset();
        Log::console(kTag, QStringLiteral("Language set to: auto (follow system)"));
    } else {
        co_await store(kLanguageKey, json::utf8(code));
        m_language = code;
        Log::console(kTag, QStringLiteral("Language set to: %1").arg(code));
    }
    emit changed();
    co_return;
}

// The setters that skip the value already shown skip it only while no save is on its way: the value a
// save under way leaves may be another one.
QCoro::Task<void> SettingsService::setTheme(AppThemeMode mode)
{
    // Example: dark is shown and a save of light is waiting when dark is asked for. m_theme is
    // still dark, but skipping would let light win, so dark is saved after it.
    if (mode == m_theme && m_savesUnderWay == 0)
        co_return;
    co_await store(kThemeKey, json::utf8(valueName(mode)));
    m_theme = mode;
    Log::console(kTag, QStringLiteral("Theme set to: %1").arg(enumText(mode)));
    emit changed();
}

QCoro::Task<void> SettingsService::setThemeByName(QString name)
{
    // Maps names as load() does: an unknown name selects and stores dark.
    const AppThemeMode mode = name == QLatin1String("light")    ? AppThemeMode::light
                              : name == QLatin1String("system") ? AppThemeMode::system
                                                                : AppThemeMode::dark;
    co_await setTheme(mode);
}

QCoro::Task<void> SettingsService::setNotifications(bool value)
{
    // There is no skip for an equal value here: setting the same value again saves and notifies
    // again.
    co_await store(kNotificationsKey, value);
    m_notifications = value;
    Log::console(kTag, QStringLiteral("Notifications set to: %1").arg(boolText(value)));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setAllowIntranetDns(bool value)
{
    co_await store(kAllowIntranetDnsKey, value);
    m_allowIntranetDns = value;
    Log::console(kTag, QStringLiteral("AllowIntranetDns set to: %1").arg(boolText(value)));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setRouteMode(QString mode)
{
    // Any text is accepted; isGlobalRouteMode() is true only for exactly "global".
    if (mode == m_routeMode && m_savesUnderWay == 0)
        co_return;
    co_await store(kRouteModeKey, json::utf8(mode));
    m_routeMode = mode;
    Log::info(kTag, QStringLiteral("RouteMode set to: %1").arg(mode));
    emit changed();
}

QCoro::Task<void> SettingsService::setTunnelMode(TunnelMode mode)
{
    // Compares with tunnelMode(), which fills in the default. With nothing stored and no save
    // waiting, asking for the system proxy returns here and the key stays absent.
    if (mode == tunnelMode() && m_savesUnderWay == 0)
        co_return;
    co_await store(kTunnelModeKey, json::utf8(storedTunnelName(mode)));
    m_tunnelMode = mode;
    Log::info(kTag, QStringLiteral("TunnelMode set to: %1").arg(storedTunnelName(mode)));
    emit changed();
}

QCoro::Task<void> SettingsService::setLocalProxyPorts(int socksPort, int httpPort)
{
    // All checks come before the save, so a refused pair leaves both stored ports alone. The
    // bounds are inclusive and are the ones readLocalProxyPort() applies, so an accepted port is
    // not rejected as out of range later.
    if (socksPort < kMinPort || socksPort > kMaxPort)
        throw InvalidArgumentError(QStringLiteral("socksPort out of range: %1 (must be 1024-65535)").arg(socksPort));
    if (httpPort < kMinPort || httpPort > kMaxPort)
        throw InvalidArgumentError(QStringLiteral("httpPort out of range: %1 (must be 1024-65535)").arg(httpPort));
    // An equal pair would be turned down by both getters on reading, and neither chosen port would
    // be used.
    if (socksPort == httpPort)
        throw InvalidArgumentError(QStringLiteral("socksPort and httpPort must differ (both are %1)").arg(socksPort));
    // One save for the pair: half of it on disk could make the two ports collide at the next start.
    const bool written = co_await storePortPair(preferences(), socksPort, httpPort);
    // One result stands for the whole pair. There is no field to update, since the getters read
    // the store each time.
    check(written, kLocalSocksPortKey);
    Log::info(kTag, QStringLiteral("Local proxy ports overridden: SOCKS=%1, HTTP=%2 (takes effect on next reconnect)")
                        .arg(socksPort)
                        .arg(httpPort));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::resetLocalProxyPorts()
{
    // Removing both keys makes the next reads give 21080 and 21081.
    const bool written = co_await storePortPair(preferences(), std::nullopt, std::nullopt);
    check(written, kLocalSocksPortKey);
    Log::info(kTag, QStringLiteral("Local proxy ports reset to defaults"));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setLocalProxyEnabled(bool value)
{
    // No field follows this save: localProxyEnabled() reads the store, so listeners of changed()
    // already get the new value.
    co_await store(kLocalProxyEnabledKey, value);
    Log::info(kTag, QStringLiteral("Local proxy listener %1 (takes effect on next reconnect)")
                        .arg(value ? QStringLiteral("ENABLED") : QStringLiteral("disabled")));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setLanProxyEnabled(bool value)
{
    co_await store(kLanProxyEnabledKey, value);
    Log::info(kTag, QStringLiteral("LAN proxy exposure %1 (takes effect on next reconnect)")
                        .arg(value ? QStringLiteral("ENABLED") : QStringLiteral("disabled")));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setHardCutoverOnSwitch(bool value)
{
    co_await store(kHardCutoverKey, value);
    Log::info(kTag, QStringLiteral("hardCutoverOnNodeSwitch set to: %1").arg(boolText(value)));
    emit changed();
    co_return;
}

QCoro::Task<void> SettingsService::setLastUsedNode(QString key)
{
    co_await store(kLastUsedNodeKey, json::utf8(key));
    m_lastUsedNode = key;
    co_return;
}

template <typename F>
QCoro::Task<void> SettingsService::inOrder(F change)
{
    // The change runs when its turn comes, possibly well after the call, so it must read the
    // current list inside its own body. It also has to call the store... helpers and not the
    // public save... methods, which would ask for m_listChanges again from within.
    co_await m_listChanges.synchronized(std::move(change));
}

QCoro::Task<void> SettingsService::toggleFavoriteNode(QString key)
{
    auto toggle = [this, key]() -> QCoro::Task<void> {
        // Decided within the turn, not at the call: two quick toggles of an unmarked node first
        // add it, then find it and remove it.
        const bool was = m_favoriteNodes.contains(key);
        if (was)
            m_favoriteNodes.remove(key);
        else
            m_favoriteNodes.insert(key);
        // storeFavoriteNodes() writes m_favoriteNodes itself, so the set has to change before the
        // save. A failure undoes just this key and rethrows, and changed() is not emitted.
        try {
            co_await storeFavoriteNodes();
        } catch (...) {
            if (was)
                m_favoriteNodes.insert(key);
            else
                m_favoriteNodes.remove(key);
            throw;
        }
        emit changed();
    };
    co_await inOrder(std::move(toggle));
}

QCoro::Task<void> SettingsService::saveFavoriteNodes()
{
    // Takes the set as it is when the turn comes, including toggles queued earlier.
    auto save = [this]() -> QCoro::Task<void> { co_await storeFavoriteNodes(); };
    co_await inOrder(std::move(save));
}

QCoro::Task<void> SettingsService::storeFavoriteNodes()
{
    QStringList list(m_favoriteNodes.begin(), m_favoriteNodes.end());
    list.sort();  // a set has no order of its own; a sorted list keeps the file stable between saves
    // Starting from an array keeps an empty set stored as an empty list.
    Json array = Json::array();
    for (const QString& name : list)
        array.push_back(json::utf8(name));
    co_await store(kFavoriteNodesKey, std::move(array));
}

// Connection history -----------------------------------------------------------------------------------

void SettingsService::loadConnectionHistory()
{
    // Emptied first, so every early return below leaves an empty history and not the previous one.
    m_connectionHistory = {};
    if (!m_preferences)
        return;
    const auto text = m_preferences->getString(kConnectionHistoryKey);
    // Missing or blank text simply means no history; it is not set aside as unreadable.
    if (!text || text->trimmed().isEmpty())
        return;
    const auto doc = json::parse(*text);
    if (!doc || !doc->is_array()) {
        // Only text that does not parse is set aside. Valid JSON that is not an array just gives
        // an empty history.
        if (!doc) {
            // Nothing can be salvaged from it, but the next save must not silently destroy it either: this save
            // is asked for first, so it reaches the disk before any later one.
            DetachedTasks::start(changePreferenceInWorker(*m_preferences, QLatin1String(kUnreadableHistoryKey),
                                                          json::utf8(*text)),
                                 kTag);
            Log::info(kTag, QStringLiteral("connection history is not readable JSON (%1 chars); kept under %2")
                                .arg(text->size())
                                .arg(QLatin1String(kUnreadableHistoryKey)));
        }
        return;
    }
    QList<ConnectionHistoryEntry> entries;
    int skipped = 0;
    // Items that are not objects are passed over uncounted; objects that fromJson() refuses are
    // counted. An array of one good record, the number 5 and one bad record gives one entry and
    // one skipped.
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
    // Keeps the stored order and does not trim; the limit is applied when an entry is added.
    m_connectionHistory = std::move(entries);
}

QCoro::Task<void> SettingsService::addConnectionHistory(ConnectionHistoryEntry entry)
{
    // The entry moves into the lambda because the change may wait for its turn.
    auto add = [this, entry = std::move(entry)]() -> QCoro::Task<void> {
        QList<ConnectionHistoryEntry> next;
        next.reserve(kMaxHistory);
        next.append(entry);
        // The new entry takes the first place, leaving room for 79 older ones: with 80 held, i
        // runs from 0 to 78 and the oldest, at index 79, drops out.
        for (qsizetype i = 0; i < m_connectionHistory.size() && next.size() < kMaxHistory; ++i)
            next.append(m_connectionHistory.at(i));
        // Stored first: a failed save leaves the list the page shows as the disk holds it.
        co_await storeConnectionHistory(next);
        m_connectionHistory = std::move(next);
        emit changed();
    };
    co_await inOrder(std::move(add));
}

QCoro::Task<void> SettingsService::removeHistoryEntry(int index)
{
    auto remove = [this, index]() -> QCoro::Task<void> {
        // Checked when the turn comes, since changes queued earlier may have shortened the list.
        // Nothing is saved or announced for a bad index.
        if (index < 0 || index >= m_connectionHistory.size())
            co_return;
        // Works on a copy, so connectionHistory() keeps giving the old list until the save has
        // succeeded.
        QList<ConnectionHistoryEntry> next = m_connectionHistory;
        next.removeAt(index);
        co_await storeConnectionHistory(next);
        m_connectionHistory = std::move(next);
        emit changed();
    };
    co_await inOrder(std::move(remove));
}

QCoro::Task<void> SettingsService::clearConnectionHistory()
{
    auto clear = [this]() -> QCoro::Task<void> {
        // Removes the key instead of writing an empty array; loading treats both as no history. A
        // failure throws before the shown list is emptied.
        co_await store(kConnectionHistoryKey, std::nullopt);
        m_connectionHistory = {};
        emit changed();
    };
    co_await inOrder(std::move(clear));
}

QCoro::Task<void> SettingsService::saveConnectionHistory()
{
    // Rewrites the list as it stands at its turn, without emitting changed().
    auto save = [this]() -> QCoro::Task<void> { co_await storeConnectionHistory(m_connectionHistory); };
    co_await inOrder(std::move(save));
}

QCoro::Task<void> SettingsService::storeConnectionHistory(QList<ConnectionHistoryEntry> entries)
{
    Json array = Json::array();
    for (const auto& entry : entries)
        array.push_back(entry.toJson());
    // Unlike the favourites, the history is stored as one JSON text, which loadConnectionHistory()
    // reads with getString() and parses. The two sides must change together.
    co_await store(kConnectionHistoryKey, json::toStd(array));
}
