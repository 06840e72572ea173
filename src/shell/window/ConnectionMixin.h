#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "shell/window/ConnectionBackend.h"

struct ShellTrafficStats {
    qint64 uptimeSeconds = 0;
    double uploadRate = 0.0;    // MiB/s
    double downloadRate = 0.0;  // MiB/s
};

// What the engine's words (English, meant for a developer) say went wrong, in the interface's terms.
struct ConnectionCause {
    enum Kind {
        unknown,
        coreStopped,
        coreStartTimedOut,
        tunFailed,
        systemProxyFailed,
        localPortInUse,
        nodeUnusable,
        proxySettingsNotRecorded,
        proxySettingsNotRecordedReadOnly,  // the same, in a folder that takes no writes
    };
    Kind kind = unknown;
    QString ports;  // localPortInUse: the taken ports, as the engine listed them

    // Only picks the cause; the words themselves go to the debug log, never to the screen.
    static ConnectionCause of(const QString& engineText);
};

// The texts the status line is built from.
struct ConnectionLabels {
    QString connecting = QStringLiteral("Connecting...");
    QString connected = QStringLiteral("Connected");
    QString disconnected = QStringLiteral("Disconnected");
    QString disconnecting = QStringLiteral("Disconnecting");
    QString connectionFailed = QStringLiteral("Connection failed");
    QString noNodes = QStringLiteral("No nodes available");
    QString nodeListTimeout = QStringLiteral("Timed out loading the node list");
    QString disconnectFailed = QStringLiteral("Disconnect failed");
    // A tunnel an earlier session left running that would not stop: not this session's connection.
    QString leftoverRunning = QStringLiteral("A connection of an earlier session is still running and could not be "
                                             "stopped. Quit the app to end it.");
    QString connectionDropped = QStringLiteral("The connection dropped");
    // A drop with what the engine knows of its cause, %1 being one of the causes below.
    QString connectionDroppedBecause = QStringLiteral("The connection dropped (%1)");
    QString coreStopped = QStringLiteral("the proxy core stopped unexpectedly");
    QString coreStartTimedOut = QStringLiteral("the proxy core did not come up in time");
    QString tunFailed = QStringLiteral("the TUN device failed");
    QString systemProxyFailed = QStringLiteral("the system proxy settings could not be changed");
    QString proxySettingsNotRecorded = QStringLiteral("your proxy settings could not be saved first (the disk may be full), so "
                                                      "they were left as they are");
    QString proxySettingsNotRecordedReadOnly = QStringLiteral("your proxy settings could not be saved first (the folder where "
                                                              "this app keeps its data is read-only), so they were left as they are");
    // A connect waiting for the proxy settings of a previous run to be put back.
    QString restoringProxySettings = QStringLiteral("Putting your proxy settings back first...");
    // A connect that failed for a known cause, %1 being one of the causes above.
    QString connectionFailedBecause = QStringLiteral("Connection failed: %1");
    // %1: the taken ports.
    QString localPortInUse = QStringLiteral("Local proxy port already in use: %1. Close the conflicting app or change "
                                            "the port in Settings → Local Proxy.");
    // The engine refused a node without a core entry.
    QString nodeUnusable = QStringLiteral("This server cannot be used by this client");
    // The TUN option's question when the engine needs administrator rights, and what came of it.
    QString tunNeedsAdministrator = QStringLiteral("TUN mode requires administrator");
    QString administratorRequired = QStringLiteral("Administrator required");
    QString tunAdministratorExplanation = QStringLiteral(
        "TUN mode installs a virtual network adapter and needs admin privileges on Windows. Choose \"Restart as "
        "Admin\" to trigger the system UAC prompt, or cancel and switch to System Proxy mode in Settings.");
    QString restartAsAdministrator = QStringLiteral("Restart as Admin");
    QString cancel = QStringLiteral("Cancel");
    QString administratorRestartFailed = QStringLiteral(
        "Failed to trigger admin restart — right-click and \"Run as administrator\", or use System Proxy mode");
    QString elevationCancelled = QStringLiteral("Elevation cancelled; TUN not started");

    // The current interface language's texts.
    static ConnectionLabels current();

    // The cause in the interface's words; empty for an unknown one.
    QString cause(const ConnectionCause& cause) const;
    // The line for a connection nobody ended.
    QString dropped(const ConnectionCause& cause) const;
    // The line for a connect that failed: the cause where one is known, with the remedy where the user has
    // one, else only that it failed.
    QString failed(const ConnectionCause& cause) const;
};

// Turns the user's connect and disconnect requests into engine calls and keeps what the window shows
// about the connection: status and status line, the busy guard, the selected node, live rates and
// totals, and the history entry of each finished connection. Owns the sampling timer. Every step after
// a wait checks that the controller still exists.
class ConnectionMixin : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the shell")
    Q_PROPERTY(int status READ statusValue NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    // The status line tells of a failure (a refused connect, a disconnect that left the tunnel up).
    Q_PROPERTY(bool failed READ isFailed NOTIFY changed)
    Q_PROPERTY(bool busy READ isBusy NOTIFY changed)
    Q_PROPERTY(bool connected READ isConnected NOTIFY changed)
    Q_PROPERTY(QString selectedNodeName READ selectedNodeName NOTIFY changed)
    Q_PROPERTY(double uploadRate READ uploadRate NOTIFY trafficChanged)
    Q_PROPERTY(double downloadRate READ downloadRate NOTIFY trafficChanged)
    Q_PROPERTY(qint64 uptimeSeconds READ uptimeSeconds NOTIFY trafficChanged)

public:
    static constexpr std::chrono::milliseconds kSampleInterval{500};
    static constexpr std::chrono::milliseconds kNodeListLimit{15'000};
    static constexpr std::chrono::milliseconds kSwitchSettle{300};
    static constexpr double kMinHistoryMb = 0.0001;
    static constexpr std::chrono::milliseconds kEventDebounce{500};

    explicit ConnectionMixin(ConnectionBackend& backend, QObject* parent = nullptr);
    ~ConnectionMixin() override;

    // The status line is made again from the new texts: a language switch reaches it at once.
    void setLabels(ConnectionLabels labels);
    const ConnectionLabels& labels() const { return m_labels; }
    void setRouteMode(RouteMode mode) { m_routeMode = mode; }
    RouteMode routeMode() const { return m_routeMode; }
    void setSelectedNode(std::optional<ServerNode> node);

    ShellStatus status() const { return m_status; }
    int statusValue() const { return int(m_status); }
    QString statusText() const { return m_statusText; }
    bool isFailed() const { return m_failed; }
    // A connect waits for the engine to put back the proxy settings a previous run left (the status line says so).
    bool isWaitingForProxyRecovery() const { return m_waitingForProxyRecovery; }
    bool isBusy() const { return m_busy; }
    bool isConnected() const { return m_status == ShellStatus::connected; }
    const std::optional<ServerNode>& selectedNode() const { return m_selectedNode; }
    QString selectedNodeName() const { return m_selectedNode ? m_selectedNode->name : QString(); }
    const std::optional<QList<ServerNode>>& nodes() const { return m_nodes; }
    double uploadRate() const { return m_uploadRate; }
    double downloadRate() const { return m_downloadRate; }
    qint64 uptimeSeconds() const { return m_uptimeSeconds; }
    double totalUploadMb() const { return m_totalUploadMb; }
    double totalDownloadMb() const { return m_totalDownloadMb; }
    ShellTrafficStats trafficStats() const { return m_trafficStats; }
    std::optional<qint64> lastStatusChangeAtMs() const { return m_lastStatusChangeAtMs; }
    bool isSampling() const { return m_statsTimer != nullptr; }

    QCoro::Task<void> toggleConnection();
    QCoro::Task<void> connectNode(ServerNode node);

    // The end of the signed-in session's connection, the one way a session's end reaches the engine: from
    // now on the control takes no request and reports nothing the engine says; the engine's disconnect
    // queues behind a connect or switch under way (and cuts a health wait short), and the connection's
    // history entry is written. The end is asked for, so it is never told as a drop. True when no tunnel
    // runs any more.
    QCoro::Task<bool> endSession();
    // The first step of that end: no request is taken and no engine report shown from now on.
    void close();
    bool isClosed() const { return m_closed; }
    // A tunnel found running when the shell starts belongs to no session of this shell (a core that did not
    // stop at an earlier sign-out): it is stopped, and while it will not stop the status says it is not
    // this session's. Connect waits behind it.
    QCoro::Task<void> stopLeftover();
    // The engine's rebuild of the running session (the TUN bypass list changed): a disconnect, a pause and
    // the same node again, as one operation of the control, which a session's end in the pause cancels.
    QCoro::Task<bool> rebuildSession(ServerNode node, std::chrono::milliseconds pause);
    // One sampling tick: reads the counters and turns the bytes since the previous tick into rates over
    // the time that really passed (a late tick does not undercount).
    void pollTrafficStats();
    void startStatsTimer();
    void stopTrafficSampling();
    QCoro::Task<void> recordConnectionHistory();

    // Engine states the shell did not ask for.
    void adoptConnected();
    void adoptDisconnected();
    void markDropped();

    // The engine's connected-state stream. Events close to the last status change, or while a connect,
    // switch or disconnect runs, are held back, not dropped: the last reported state is applied once the
    // debounce has passed and the running operation has ended.
    void onTunnelStateChanged(bool connected);
    bool hasHeldTunnelState() const { return m_heldTunnelState.has_value(); }

    Q_INVOKABLE void toggle();
    // Connections listening to this object's changes (page lifecycle checks).
    int listenerCount() const { return receivers(SIGNAL(changed())) + receivers(SIGNAL(trafficChanged())); }

signals:
    void changed();
    void trafficChanged();
    // A connect without a selection fetched the node list itself.
    void nodesFetched(const QList<ServerNode>& nodes);

private:
    // switching: the control's own session runs and the engine may switch it in place.
    QCoro::Task<void> connectWithRouteMode(ServerNode node, bool switching = false);
    QCoro::Task<void> showAdminRequiredDialog();
    // The status line, made from the texts in force: kept, so that it is made again when they change.
    using StatusLine = std::function<QString(const ConnectionLabels&)>;
    void setState(ShellStatus status, StatusLine line);
    void setFailure(ShellStatus status, StatusLine line);
    void show(ShellStatus status, StatusLine line, bool failed);
    // Lines that do not depend on the interface's texts.
    void setState(ShellStatus status, QString text);
    // The engine's words for a failure go to the debug log; the cause they name is what the line says.
    static ConnectionCause logged(const char* what, const QString& engineText);
    void endBusy();
    // Rebuilds a session that runs another route mode than the one selected, once nothing else runs.
    void reconcileRouteMode();
    QCoro::Task<void> closeCountedSession();
    void resetSampleBase();
    QCoro::Task<void> applyTunnelState(bool connected);
    void offerTunnelState(bool connected);
    void releaseHeldTunnelState();

    ConnectionBackend& m_backend;
    ConnectionLabels m_labels;
    ShellStatus m_status = ShellStatus::disconnected;
    QString m_statusText;
    StatusLine m_statusLine;
    bool m_failed = false;
    bool m_waitingForProxyRecovery = false;
    bool m_busy = false;
    bool m_closed = false;  // the session ended: no request is taken, no engine report shown
    std::optional<ServerNode> m_selectedNode;
    std::optional<QList<ServerNode>> m_nodes;
    RouteMode m_routeMode = RouteMode::rule;
    // The mode the running session was built in; empty while none runs (or one the shell did not start).
    std::optional<RouteMode> m_runningMode;
    std::optional<qint64> m_connectedAtMs;
    std::optional<qint64> m_lastStatusChangeAtMs;
    qint64 m_uptimeSeconds = 0;
    double m_uploadRate = 0.0;
    double m_downloadRate = 0.0;
    double m_totalUploadMb = 0.0;
    double m_totalDownloadMb = 0.0;
    ShellTrafficStats m_trafficStats;
    QTimer* m_statsTimer = nullptr;
    std::optional<std::pair<qint64, qint64>> m_lastCounters;
    std::optional<qint64> m_lastSampleAtMs;
    std::optional<bool> m_heldTunnelState;
    QTimer m_debounceTimer;
};
