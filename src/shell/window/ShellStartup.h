#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include "foundation/Enums.h"

class ConnectionMixin;
class ServerNode;
class NodeListController;
class AccountDataController;
class RootShellNewState;
template <typename T>
class SharedTask;

// What the signed-in shell starts when it is placed in the window, and the streams it follows while it
// lives: proxy recovery and state alignment, the tray, settings, nodes, account figures and preloads, the
// pending TUN reconnect of an elevated restart, the update prompt, close-to-tray, the engine's tunnel
// state, configuration changes and the tray's requests. Owns the stream subscriptions (dropped with it)
// and the once-per-shell restore flag. Everything outside the shell's controllers comes through Services,
// so the application wires the real engine, settings and panel in and tests use fakes.
class ShellStartup : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kSyncDelay{100};

    struct TrayCallbacks {
        std::function<void()> onConnect;
        std::function<void()> onDisconnect;
        std::function<void()> onQuit;
        std::function<void()> onShow;
    };

    // Every member may be empty: the step is then skipped.
    struct Services {
        // 1: the version footer's runtime information.
        std::function<QCoro::Task<void>()> ensureRuntimeInfo;
        // 2, 3, 10: the streams; each subscribes the handler and answers the connection to drop later.
        std::function<QMetaObject::Connection(std::function<void()>)> subscribeConfigChanges;
        std::function<QMetaObject::Connection(std::function<void(bool connected)>)> subscribeTunnelState;
        std::function<QMetaObject::Connection(std::function<void(int request)>)> subscribeShellRequests;
        // 4: a message of an earlier run must not stand for the state the shell starts from. (A proxy left
        // over by a previous run is the engine's to put back, before any connect.)
        std::function<void()> clearCoreLastError;
        // The engine's own answer; may throw.
        std::function<QCoro::Task<bool>()> tunnelConnected;
        // 5: the tray's init with the shell's four callbacks.
        std::function<void(TrayCallbacks)> initTray;
        // 6: settings, the routing-rule warm-up (not awaited), the preloads.
        std::function<QCoro::Task<void>()> initSettings;
        std::function<bool()> isGlobalRouteMode;
        std::function<void()> warmRoutingRules;
        std::function<QCoro::Task<void>()> preloadNotices;
        std::function<QCoro::Task<void>()> preloadDevices;
        // The pending TUN reconnect: read-and-delete of the stored text (empty for none), the current
        // airport id, the stored tunnel mode, and the two setters (which also store the setting).
        std::function<QCoro::Task<QString>()> takePendingTunText;
        std::function<QString()> currentAirportId;
        std::function<std::optional<TunnelMode>()> tunnelMode;
        std::function<QCoro::Task<void>(TunnelMode)> setTunnelMode;
        std::function<QCoro::Task<void>(RouteMode)> setRouteMode;  // fails when it was not stored
        // 7, 8, 9.
        std::function<void()> scheduleUpdateCheck;
        std::function<void()> registerWindowListener;
        std::function<void(bool prevent)> setPreventClose;
        // Configuration changes: the routing rules again, then the tray texts.
        std::function<void()> refreshRoutingRules;
        std::function<void()> refreshTrayTexts;
        // Tray quit and show.
        std::function<QCoro::Task<bool>()> disconnect;       // the session's one end for a quit; true = the tunnel ended
        std::function<QCoro::Task<void>()> clearOwnedProxy;  // puts back / clears the proxy the client owns
        std::function<void(int exitCode)> exit;
        std::function<void()> showWindow;
        std::function<void()> openSettings;
        // The shell's state changed outside its controllers (route mode, tunnel mode, selection).
        std::function<void()> rebuild;
        // The shell's node selection (selection, last-used node, the busy guard, the connect); without it
        // the restore selects and connects the node itself.
        std::function<void(const ServerNode&)> selectNode;
    };

    // The controllers are not owned and must outlive this object (any may be null).
    ShellStartup(Services services, ConnectionMixin* connection, NodeListController* nodes,
                 AccountDataController* account, QObject* parent = nullptr);
    ~ShellStartup() override;

    // The ten steps; each is started and none awaited. Runs once.
    void start();
    // Completes when every step start() began has finished (tests).
    QCoro::Task<void> settle();

    QCoro::Task<void> initShell();
    QCoro::Task<void> loadSettings();
    QCoro::Task<void> preloadPages();
    QCoro::Task<void> restorePendingTunReconnect();
    QCoro::Task<void> recoverAndSyncConnection();
    QCoro::Task<void> syncConnectionState();
    QCoro::Task<void> quitFromTray();
    void showFromTray();
    void onShellRequest(int request);
    void onConfigChanged();

    // Drops the stream subscriptions (configuration, tunnel state, tray requests): the quit calls it so a
    // late event starts nothing on a shell about to go.
    void stopFollowing();

    bool pendingTunRestoreAttempted() const { return m_pendingTunRestoreAttempted; }
    int subscriptionCount() const { return m_subscriptions.size(); }

private:
    void track(QCoro::Task<void> task);

    Services m_services;
    QPointer<ConnectionMixin> m_connection;
    QPointer<NodeListController> m_nodes;
    QPointer<AccountDataController> m_account;
    QList<QMetaObject::Connection> m_subscriptions;
    bool m_started = false;
    bool m_pendingTunRestoreAttempted = false;
    QList<std::shared_ptr<SharedTask<void>>> m_tasks;  // what start() began
};
