#pragma once

#include <optional>

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include "foundation/AsyncLock.h"
#include "foundation/ConnectionHistoryEntry.h"
#include "foundation/Enums.h"
#include "foundation/Json.h"

class PreferencesStore;

// The one owner of the user's settings: the "settings_*" preference keys, the values the interface
// shows, and the connection history. Every setter stores first, then logs, then emits changed(), so a
// listener that re-reads the store already sees the new value. Listeners run synchronously, before the
// setter's task completes.
//
// The port settings and the listener/cut-over switches have no field: their getters read the store on
// every call (and give their defaults while no store handle has been obtained yet).
class SettingsService : public QObject {
    Q_OBJECT

public:
    // preferences: the store init() and the setters obtain; nullptr means the process-wide one.
    explicit SettingsService(PreferencesStore* preferences = nullptr, QObject* parent = nullptr);

    static SettingsService& instance();

    static constexpr const char* kLanguageKey = "settings_language";
    static constexpr const char* kThemeKey = "settings_theme";
    static constexpr const char* kAutoConnectKey = "settings_auto_connect";
    static constexpr const char* kKillSwitchKey = "settings_kill_switch";
    static constexpr const char* kNotificationsKey = "settings_notifications";
    static constexpr const char* kCrashReportKey = "settings_crash_report";
    static constexpr const char* kAllowIntranetDnsKey = "settings_allow_intranet_dns";
    static constexpr const char* kFavoriteNodesKey = "settings_favorite_nodes";
    static constexpr const char* kLastUsedNodeKey = "settings_last_used_node";
    static constexpr const char* kRouteModeKey = "settings_route_mode";
    static constexpr const char* kTunnelModeKey = "settings_tunnel_mode";
    static constexpr const char* kConnectionHistoryKey = "settings_connection_history_v1";
    // Where an undecodable history text is kept before the next save replaces it.
    static constexpr const char* kUnreadableHistoryKey = "settings_connection_history_v1_unreadable";
    static constexpr const char* kLocalSocksPortKey = "settings_local_socks_port";
    static constexpr const char* kLocalHttpPortKey = "settings_local_http_port";
    static constexpr const char* kLocalProxyEnabledKey = "settings_local_proxy_enabled";
    static constexpr const char* kLanProxyEnabledKey = "settings_lan_proxy_enabled";
    static constexpr const char* kHardCutoverKey = "settings_hard_cutover_on_switch";

    static constexpr int kDefaultSocksPort = 21080;
    static constexpr int kDefaultHttpPort = 21081;
    static constexpr int kMinPort = 1024;
    static constexpr int kMaxPort = 65535;
    static constexpr int kMaxHistory = 80;
    static constexpr TunnelMode defaultTunnelMode = TunnelMode::systemProxy;

    // Obtains the preferences store, then load().
    QCoro::Task<void> init();
    // Reads every key into the fields (no notification) and logs one summary line.
    void load();

    std::optional<QString> language() const { return m_language; }
    AppThemeMode themeMode() const { return m_theme; }
    std::optional<bool> autoConnect() const { return m_autoConnect; }
    std::optional<bool> killSwitch() const { return m_killSwitch; }
    std::optional<bool> notifications() const { return m_notifications; }
    std::optional<bool> crashReport() const { return m_crashReport; }
    bool crashReportAllowed() const { return m_crashReport.value_or(true); }      // absent = allowed
    std::optional<bool> allowIntranetDns() const { return m_allowIntranetDns; }
    bool intranetDnsAllowed() const { return m_allowIntranetDns.value_or(false); } // absent = no
    QSet<QString> favoriteNodes() const { return m_favoriteNodes; }
    std::optional<QString> lastUsedNode() const { return m_lastUsedNode; }
    QString routeMode() const { return m_routeMode; }
    bool isGlobalRouteMode() const { return m_routeMode == QLatin1String("global"); }
    TunnelMode tunnelMode() const { return m_tunnelMode.value_or(defaultTunnelMode); }

    int localSocksPort() const;
    int localHttpPort() const;
    // The stored port when it is in range and differs from its sibling, else the default (with a log line).
    int readLocalProxyPort(const QString& key, int defaultPort, bool isSocks) const;
    bool localProxyEnabled() const;    // default yes
    bool lanProxyEnabled() const;      // default no
    bool hardCutoverOnSwitch() const;  // default no

    QList<ConnectionHistoryEntry> connectionHistory() const { return m_connectionHistory; }

    // Setters. A failed preferences write fails the task (GeneralError); refused ports fail it with
    // InvalidArgumentError carrying the text the ports dialog shows.
    QCoro::Task<void> setLanguage(QString code);           // "auto" removes the key
    QCoro::Task<void> setTheme(AppThemeMode mode);
    QCoro::Task<void> setThemeByName(QString name);
    QCoro::Task<void> setNotifications(bool value);
    QCoro::Task<void> setAllowIntranetDns(bool value);
    QCoro::Task<void> setRouteMode(QString mode);
    QCoro::Task<void> setTunnelMode(TunnelMode mode);
    QCoro::Task<void> setLocalProxyPorts(int socksPort, int httpPort);
    QCoro::Task<void> resetLocalProxyPorts();
    QCoro::Task<void> setLocalProxyEnabled(bool value);
    QCoro::Task<void> setLanProxyEnabled(bool value);
    QCoro::Task<void> setHardCutoverOnSwitch(bool value);
    QCoro::Task<void> setLastUsedNode(QString key);        // no log, no notification
    QCoro::Task<void> toggleFavoriteNode(QString key);
    QCoro::Task<void> saveFavoriteNodes();

    // Connection history: newest first, at most kMaxHistory entries.
    QCoro::Task<void> addConnectionHistory(ConnectionHistoryEntry entry);
    QCoro::Task<void> removeHistoryEntry(int index);       // an index out of range does nothing
    QCoro::Task<void> clearConnectionHistory();
    QCoro::Task<void> saveConnectionHistory();

signals:
    void changed();

private:
    PreferencesStore& preferences();   // obtains the handle on first use
    void loadConnectionHistory();
    QCoro::Task<void> storeConnectionHistory(QList<ConnectionHistoryEntry> entries);  // throws when not stored
    QCoro::Task<void> storeFavoriteNodes();
    void check(bool written, const char* key) const;
    // Saves key (none removes it) on a worker; throws when it was not written.
    QCoro::Task<void> store(const char* key, std::optional<Json> value);
    // Runs a change of a list (favourites, history) after those asked before it: each starts from the list
    // the one before it left.
    template <typename F>
    QCoro::Task<void> inOrder(F change);

    int m_savesUnderWay = 0;
    AsyncLock m_listChanges;

    PreferencesStore* m_source = nullptr;
    PreferencesStore* m_preferences = nullptr;

    std::optional<QString> m_language;
    AppThemeMode m_theme = AppThemeMode::dark;
    std::optional<bool> m_autoConnect;
    std::optional<bool> m_killSwitch;
    std::optional<bool> m_notifications;
    std::optional<bool> m_crashReport;
    std::optional<bool> m_allowIntranetDns;
    QSet<QString> m_favoriteNodes;
    std::optional<QString> m_lastUsedNode;
    QString m_routeMode = QStringLiteral("rule");
    std::optional<TunnelMode> m_tunnelMode;
    QList<ConnectionHistoryEntry> m_connectionHistory;
};
