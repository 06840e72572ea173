#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QPromise>
#include <QStringList>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include "foundation/AsyncLock.h"
#include "foundation/CachedSubscriptionInfo.h"
#include "foundation/Enums.h"
#include "foundation/Json.h"
#include "subscription/ServerNode.h"

class ApiMemoryCache;
class CoredTrafficRate;
class OzmCore;

// The desktop connection service: turns a chosen node into a running session of the native core and
// back. Owns the session's state (connected flag, local ports, tunnel and route mode, the node), the
// connect/disconnect lock, the core watchdog and crash recovery, the cached core reports and the
// bridge that copies the core's own file log into the debug log. The system proxy itself belongs to
// SystemProxyState; this service only tells it when to point at the session and when to let go.
//
// connect() and disconnect() never throw: they answer false and leave lastErrorMessage() set.
class RustCore : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kHealthBudget{10'000};
    static constexpr std::chrono::milliseconds kHealthProbeLimit{500};
    static constexpr std::chrono::milliseconds kHealthFirstDelay{25};
    static constexpr std::chrono::milliseconds kHealthMaxDelay{500};
    static constexpr std::chrono::milliseconds kWatchdogInterval{30'000};
    static constexpr std::chrono::milliseconds kTeardownStepLimit{5'000};
    static constexpr std::chrono::milliseconds kLogTailInterval{1'000};
    static constexpr int kMaxRecoveryAttempts = 3;
    static constexpr int kMaxRecoveryDelaySeconds = 30;
    static constexpr int kRecordedLastErrorLimit = 1024;
    static constexpr int kCurrentContractVersion = 3;
    static constexpr const char* kCoreLogLevel = "warning";
    // Native TUN and its bypass list.
    static constexpr std::chrono::milliseconds kHostLookupLimit{3'000};
    static constexpr std::chrono::milliseconds kElevationProbeLimit{10'000};
    static constexpr std::chrono::milliseconds kElevationRequestLimit{30'000};
    static constexpr std::chrono::milliseconds kRelaunchExitDelay{300};
    static constexpr std::chrono::milliseconds kSyncTunStartLimit{30'000};
    static constexpr std::chrono::milliseconds kAsyncTunPollInterval{200};
    static constexpr int kAsyncTunMaxPolls = 50;
    static constexpr std::chrono::milliseconds kBypassDebounce{30'000};
    static constexpr std::chrono::milliseconds kSoftReconnectPause{300};
    static constexpr const char* kPendingTunReconnectKey = "rust_core_pending_tun_reconnect_v1";
    static constexpr const char* kDefaultAirportId = "AIRPORT_7B3D90A4E615";

    // binding nullptr: the process-wide OzmCore.
    explicit RustCore(OzmCore* binding = nullptr, QObject* parent = nullptr);
    ~RustCore() override;

    static RustCore& instance();

    // ---- connection ----
    // The shell's connection control is the one caller of connect and disconnect (a switch is a connect
    // while connected): it alone knows which end it asked for and so which one is a drop. It marks its calls
    // with a ControlCall; once the application requires it, a call without one stops a development build.
    class ControlCall {
    public:
        ControlCall() { ++s_controlCalls; }
        ~ControlCall() { --s_controlCalls; }
        ControlCall(const ControlCall&) = delete;
        ControlCall& operator=(const ControlCall&) = delete;
    };
    static void requireControlCalls(bool required) { s_controlRequired = required; }
    // Who rebuilds the running session when the TUN bypass list cannot be changed live: the connection
    // control (a disconnect, the pause, the same node again). None: the engine does it itself.
    using SessionRebuild = std::function<QCoro::Task<bool>(ServerNode node, std::chrono::milliseconds pause)>;
    void setSessionRebuild(SessionRebuild rebuild) { m_sessionRebuild = std::move(rebuild); }

    QCoro::Task<bool> connect(ServerNode node, std::optional<RouteMode> routeMode = std::nullopt);
    QCoro::Task<bool> disconnect();
    // Stops the core on a worker, waiting at most kTeardownStepLimit; -1 when the wait gave up.
    QCoro::Task<int> stop();

    bool connected() const { return m_connected; }
    bool libraryReady() const { return m_libraryReady; }
    std::optional<QString> lastErrorMessage() const { return m_lastErrorMessage; }
    // A message of an earlier run must not stand for the state the shell starts from.
    void clearLastError() { m_lastErrorMessage.reset(); }
    int socksPort() const { return m_socksPort; }
    int httpPort() const { return m_httpPort; }
    RouteMode routeMode() const { return m_routeMode; }
    TunnelMode tunnelMode() const { return m_tunnelMode; }
    bool nativeTunActive() const { return m_nativeTunActive; }
    std::optional<ServerNode> lastNode() const { return m_lastNode; }
    QString activeOutboundTag() const { return m_activeOutboundTag; }
    int recoveryAttempts() const { return m_recoveryAttempts; }
    bool recoveryInProgress() const { return m_recoveryInProgress; }
    bool watchdogArmed() const { return m_watchdogTimer != nullptr; }
    std::optional<QStringList> bypassBaseline() const { return m_bypassBaseline; }
    bool bypassReconcilePending() const { return m_bypassDebounceTimer != nullptr; }
    bool bypassListenersInstalled() const { return bool(m_middlewareListener) || bool(m_apiDomainListener); }
    bool softReconnectInProgress() const { return m_softReconnectInProgress; }
    OzmCore& binding() const { return *m_binding; }

    // Traffic-rate baseline, read and written by the home screen's traffic query.
    qint64 statsUpBytes = 0;
    qint64 statsDownBytes = 0;
    std::optional<QDateTime> statsSampledAt;

    // The live traffic rate started after a connect; nullptr means the process-wide one.
    void setTrafficRate(CoredTrafficRate* rate) { m_trafficRate = rate; }

    // ---- system proxy (forwarded to SystemProxyState with this session's ports) ----
    // Called inside connect and disconnect, under the connect lock they hold.
    QCoro::Task<void> setSystemProxy(bool enable);
    // Puts back a recorded proxy state under the connect lock, so it never runs beside a connect or a
    // disconnect; true when a record was found. Throws as SystemProxyState::recoverDesktopProxyState.
    QCoro::Task<bool> recoverDesktopProxyState();
    // The start-up recovery of a record a crashed run left: started once per process (later calls do
    // nothing), holding the connect lock from the call on, so a connect waits until it has finished however
    // long the registry takes. Its failure is logged.
    void startProxyRecovery();
    bool proxyRecoveryRunning() const { return m_proxyRecoveryDone && !m_proxyRecoveryDone->future().isFinished(); }
    // Completes once the start-up recovery has ended (at once when none runs).
    QCoro::Task<void> proxyRecoveryFinished();

    // Why the node has no core entry, or none when it has one (or fails to build it with an error of its own).
    // A refusal reads kNoCoreEntry (CompactOutbound.h), ": " and this reason.
    static std::optional<QString> noCoreEntryReason(const ServerNode& node);

    // ---- steps, public so each can be exercised on its own ----
    QCoro::Task<bool> ensureLibraryLoaded();
    QCoro::Task<int> startCoreFromFile(QString document);
    static bool checkPortFree(int port);
    // Awaits step within kTeardownStepLimit; a time-out is logged and the teardown goes on.
    QCoro::Task<void> runTeardownStep(QString name, std::function<QCoro::Task<void>()> step);
    QCoro::Task<void> teardownActiveDesktopNetworking();

    // ---- health and recovery ----
    QCoro::Task<bool> waitForHealthy(int port);
    static QString failureMessage(const std::optional<QString>& lastError, const QString& fallback,
                                  const std::optional<Json>& runtimeStatus);
    void recordFailure(const QString& type, const QString& text, const std::optional<QString>& lastError = std::nullopt);
    // The extra data of a failure record; a long last error is cut to kRecordedLastErrorLimit characters.
    static Json failureRecordExtra(const QString& type, int socksPort, int httpPort, const std::optional<QString>& lastError);
    static std::optional<QString> startErrorBucket(const std::optional<QString>& lastError);
    void startWatchdog();
    QCoro::Task<void> recoverFromCrash();
    // A report value as text: trimmed; empty or "null" counts as absent.
    static std::optional<QString> reportText(const Json& value);

    // ---- in-place node switch ----
    QCoro::Task<bool> switchNodeInPlace(ServerNode node);
    static QString buildEgressSet(const ServerNode& node, const QString& tag);
    static bool isRealityNode(const ServerNode& node);
    static QString expectedLatencyBucket(const ServerNode& node);

    // ---- desktop TUN ----
    // node: what the core reaches (its host may be resolved); chosen: the node as the user picked it, which
    // an elevated relaunch records so the next run finds the same entry of its list (none = node).
    QCoro::Task<bool> startDesktopTun(ServerNode node, std::optional<ServerNode> chosen = std::nullopt);
    QCoro::Task<ServerNode> resolveNodeForTun(ServerNode node, TunnelMode mode);
    QCoro::Task<QStringList> resolveNodeIps(ServerNode node);
    QCoro::Task<QStringList> collectBypassIps();
    QCoro::Task<bool> isProcessElevated();
    QCoro::Task<bool> relaunchElevatedViaPowerShell(ServerNode node);
    // The PowerShell script of the relaunch (the two paths reach it with nothing to quote) and the form
    // -EncodedCommand takes.
    static QString elevatedRelaunchScript(const QString& file, const QString& directory);
    static QString encodedPowerShellCommand(const QString& script);
    QCoro::Task<void> savePendingTunReconnect(ServerNode node);
    // The stored pending record's text, removed as it is read: a record is consumed by its first reader,
    // valid or not (the shell judges it). Empty when none is stored.
    static QCoro::Task<QString> takePendingTunReconnect();
    QCoro::Task<int> startNativeTunWithFallback(QStringList bypass, ServerNode node);
    QCoro::Task<int> startTunAsyncAndWait(QStringList bypass, ServerNode node);
    // The host of a control-plane entry (a URL, or a host with an optional path); empty for none.
    static QString controlPlaneHost(const QString& entry);
    // Every address of a host name, within kHostLookupLimit; throws with the resolver's reason.
    using HostLookup = std::function<QCoro::Task<QStringList>(QString host)>;
    void setHostLookup(HostLookup lookup) { m_hostLookup = std::move(lookup); }
    // The running executable (the elevated relaunch starts it again); empty means the real one.
    void setExecutablePath(const QString& path) { m_executablePath = path; }

    // ---- TUN bypass reconcile ----
    void installBypassListeners();
    void detachBypassListeners();
    void dropBypassState();
    void scheduleBypassReconcile(const QString& reason);
    QCoro::Task<void> reconcileBypass(QString reason);
    QCoro::Task<void> softReconnectForBypass(ServerNode node);
    static QString bypassUpdateDescription(int code);

    // ---- runtime information ----
    std::optional<Json> refreshCapabilities(bool verbose);
    std::optional<Json> refreshRuntimeStatus();
    std::optional<QString> coreVersion() const;
    QCoro::Task<std::optional<QString>> queryCoreVersion();
    std::optional<QString> coreBinaryVersion();
    void checkRuntimeContract(const QString& source, const Json& report, bool force);
    void subscribeTessel();
    void syncCoreLogging(bool enabled, bool resetOffset);
    void startCoreLogBridge(bool resetOffset);
    void stopCoreLogBridge();
    void readCoreLogTick();
    std::optional<QString> coreLogPath() const { return m_coreLogPath; }
    bool coreLogBridgeRunning() const { return m_logTailTimer != nullptr; }
    static std::optional<qint64> reportInteger(const Json& value);
    // How the Tessel configuration is read out of a typed record in the cache's user-info slot.
    using TesselReader = TypedInfoMember;
    static void setTesselReader(TesselReader reader);

signals:
    // true after each successful connect, false on disconnect and when crash recovery gives up.
    void connectionBroadcast(bool connected);

private:
    static inline int s_controlCalls = 0;
    static inline bool s_controlRequired = false;
    void checkControlCall(const char* call) const;
    SessionRebuild m_sessionRebuild;
    QCoro::Task<bool> performConnect(ServerNode node, std::optional<RouteMode> routeMode);
    QCoro::Task<bool> performDisconnect();
    QCoro::Task<bool> connectSteps(ServerNode node);
    QCoro::Task<void> stopAfterFailure(QString reason);
    QCoro::Task<bool> connectForRecovery(ServerNode node, quint64 sessionRequestsAtStart);
    QCoro::Task<void> runProxyRecovery(std::shared_ptr<QPromise<void>> done);
    QCoro::Task<QStringList> lookupHost(QString host);
    QString executablePath() const;
    void cancelWatchdog();
    void resetTrafficBaseline();
    CoredTrafficRate& trafficRate() const;
    bool debugLogOn() const;
    static std::optional<QString> tesselConfigFromCache();

    OzmCore* m_binding;
    ApiMemoryCache* m_apiCache;
    bool m_connected = false;
    bool m_libraryReady = false;
    AsyncLock m_connectLock;
    RouteMode m_routeMode = RouteMode::rule;
    TunnelMode m_tunnelMode = TunnelMode::systemProxy;
    bool m_nativeTunActive = false;
    int m_socksPort = 21080;
    int m_httpPort = 21081;
    std::optional<ServerNode> m_lastNode;
    int m_recoveryAttempts = 0;
    QString m_activeOutboundTag = QStringLiteral("p0");
    QTimer* m_watchdogTimer = nullptr;
    QTimer* m_logTailTimer = nullptr;
    QMetaObject::Connection m_debugSwitchSubscription;
    std::optional<QString> m_coreLogPath;
    qint64 m_coreLogOffset = 0;
    QString m_coreLogPartialLine;
    bool m_coreLogReadInProgress = false;
    std::optional<QString> m_lastErrorMessage;
    std::optional<Json> m_capabilities;
    std::optional<Json> m_runtimeStatus;
    std::optional<QString> m_lastContractSignature;
    bool m_recoveryInProgress = false;
    // Set once the start-up proxy recovery was started; finished when it has ended.
    std::shared_ptr<QPromise<void>> m_proxyRecoveryDone;
    // Counts the connects and disconnects asked for from outside, so a recovery waiting out its back-off
    // learns that the user has taken over and must not start a session of its own.
    quint64 m_sessionRequests = 0;
    quint64 m_disconnectRequests = 0;
    // The route mode the running core was started with; an in-place switch cannot change it.
    RouteMode m_sessionRouteMode = RouteMode::rule;
    std::optional<QStringList> m_bypassBaseline;
    QTimer* m_bypassDebounceTimer = nullptr;
    QMetaObject::Connection m_middlewareListener;
    QMetaObject::Connection m_apiDomainListener;
    bool m_softReconnectInProgress = false;
    HostLookup m_hostLookup;
    QString m_executablePath;
    CoredTrafficRate* m_trafficRate = nullptr;
};
