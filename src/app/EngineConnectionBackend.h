#pragma once

#include <functional>

#include "foundation/SessionScope.h"
#include "shell/window/ConnectionBackend.h"

class OzmCore;
class RustCore;
class WindowsTunPreflight;

// The engine's disconnect as the connection control asks for it: for the one place outside a session that
// speaks for the control (the signed-out window's tray, stopping a core an ended session left running).
QCoro::Task<bool> controlDisconnect(RustCore& core);

// The connection control's backend over the real services: the TUN preflight and the engine's connect
// and disconnect, the node list of the subscription, the engine's byte counters, the stored connection
// history and the breadcrumbs. What needs the window (the administrator dialog, visibility, the desktop
// notification) comes through Hooks, which the application fills and tests may leave empty.
class EngineConnectionBackend : public ConnectionBackend {
public:
    struct Hooks {
        std::function<QCoro::Task<bool>(QString title, QString message, QString confirm, QString cancel)> confirm;
        std::function<bool()> windowVisible;
        std::function<void()> notifyUnexpectedDisconnect;
    };

    // Each null: the process-wide one.
    explicit EngineConnectionBackend(Hooks hooks = {}, RustCore* core = nullptr, WindowsTunPreflight* preflight = nullptr);

    QCoro::Task<bool> connect(ServerNode node, RouteMode mode) override;
    QCoro::Task<bool> disconnect() override;
    std::optional<QString> lastErrorMessage() const override;
    QCoro::Task<QList<ServerNode>> fetchNodes() override;
    std::optional<std::pair<qint64, qint64>> trafficCounters() override;
    QCoro::Task<void> addHistory(ConnectionHistoryEntry entry) override;
    QCoro::Task<bool> confirmAdminRestart(QString title, QString message, QString confirm, QString cancel) override;
    QCoro::Task<ElevationResult> restartElevated() override;
    void breadcrumb(const QString& action) override;
    void stateBreadcrumb(const QString& text) override;
    bool windowVisible() const override;
    void notifyUnexpectedDisconnect() override;
    std::optional<bool> tunnelConnected() const override;
    std::optional<QString> dropReason() const override;
    bool proxyRecoveryRunning() const override;
    QCoro::Task<void> proxyRecoveryFinished() override;

private:
    RustCore& core() const;
    WindowsTunPreflight& preflight() const;

    Hooks m_hooks;
    RustCore* m_core;
    WindowsTunPreflight* m_preflight;
    SessionScope::Ticket m_session;  // the session the backend was made for
};
