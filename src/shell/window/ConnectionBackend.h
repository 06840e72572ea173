#pragma once

#include <optional>
#include <utility>

#include <QList>
#include <QString>

#include <QCoroTask>

#include "foundation/ConnectionHistoryEntry.h"
#include "foundation/Enums.h"
#include "subscription/ServerNode.h"

enum class ElevationResult { spawned, cancelled, failed };

// What the connection control needs of the engine, the subscription, the settings and the dialogs. The
// application wires the real services in; tests use a fake.
class ConnectionBackend {
public:
    virtual ~ConnectionBackend() = default;

    // The TUN preflight (when TUN mode is on) and the engine connect; true = connected. Throws
    // WindowsTunRequiresAdminException when TUN mode needs rights this process lacks.
    virtual QCoro::Task<bool> connect(ServerNode node, RouteMode mode) = 0;
    virtual QCoro::Task<bool> disconnect() = 0;
    virtual std::optional<QString> lastErrorMessage() const = 0;
    virtual QCoro::Task<QList<ServerNode>> fetchNodes() = 0;
    // Cumulative (upload, download) bytes of the running session; none when no session runs.
    virtual std::optional<std::pair<qint64, qint64>> trafficCounters() = 0;
    virtual QCoro::Task<void> addHistory(ConnectionHistoryEntry entry) = 0;
    // The administrator-required dialog; true only for its confirm button.
    virtual QCoro::Task<bool> confirmAdminRestart(QString title, QString message, QString confirm, QString cancel) = 0;
    virtual QCoro::Task<ElevationResult> restartElevated() = 0;
    virtual void breadcrumb(const QString& action) { Q_UNUSED(action); }
    virtual void stateBreadcrumb(const QString& text) { Q_UNUSED(text); }
    // Whether the window is on screen; a drop while it is hidden is told through a desktop notification.
    virtual bool windowVisible() const { return true; }
    // Whether the tunnel service says the tunnel is up right now; none when it cannot tell. Read after a
    // failed disconnect, whose tunnel may still carry traffic.
    virtual std::optional<bool> tunnelConnected() const { return std::nullopt; }
    virtual void notifyUnexpectedDisconnect() {}
    // Why the running session ended on its own (the core's crash or start failure), when the engine knows.
    virtual std::optional<QString> dropReason() const { return std::nullopt; }
    // Whether the engine is still putting back the proxy settings a previous run left; a connect waits for it.
    virtual bool proxyRecoveryRunning() const { return false; }
    // Completes once that recovery has ended.
    virtual QCoro::Task<void> proxyRecoveryFinished() { co_return; }
};
