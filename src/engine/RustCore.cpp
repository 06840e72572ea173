#include "engine/RustCore.h"

#include <stdexcept>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include "engine/CorePathResolver.h"
#include "engine/CoredTrafficRate.h"
#include "engine/LatencyTest.h"
#include "engine/OzmCore.h"
#include "engine/ProxyRecordNotSavedError.h"
#include "engine/SystemProxyState.h"
#include "foundation/AtomicFile.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/AppPaths.h"
#include "foundation/BoundedWait.h"
#include "foundation/Clock.h"
#include "foundation/CrashReport.h"
#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureFileCleaner.h"
#include "foundation/SecureLogger.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SettingsService.h"
#include "foundation/Worker.h"
#include "subscription/CompactOutbound.h"
#include "subscription/CoreConfigBuilder.h"
#include "subscription/RoutingRulesSource.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

constexpr const char* kTag = "RustCore";
constexpr const char* kWorkerNote = " (the background worker may still be running)";

void log(const QString& message) { Log::info(kTag, message); }


// Runs action under lock; whatever it throws is logged as "<failure>: <reason>" and answers false, so no
// caller of a session call sees it fail by exception.
QCoro::Task<bool> underLock(AsyncLock& lock, std::function<QCoro::Task<bool>()> action, QString failure)
{
    try {
        co_return co_await lock.synchronized(action);
    } catch (const std::exception& e) {
        log(failure + ": " + errorText(e));
    } catch (...) {
        log(failure + QStringLiteral(": unknown"));
    }
    co_return false;
}

QString nodeTarget(const ServerNode& node)
{
    return QStringLiteral("%1://%2:%3").arg(node.protocol, node.address).arg(node.port);
}

QString tunnelModeName(TunnelMode mode) { return mode == TunnelMode::tun ? "tun" : "system_proxy"; }
QString routeModeName(RouteMode mode) { return mode == RouteMode::global ? "global" : "rule"; }

QCoro::Task<bool> completedAsTrue(QCoro::Task<void> task)
{
    co_await std::move(task);
    co_return true;
}

// Runs a task nobody waits for; its failure is only logged.
QCoro::Task<void> unattended(QCoro::Task<void> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        log(what + " failed: " + errorText(e));
    } catch (...) {
        log(what + " failed");
    }
}

// The configuration document holds the LAN proxy password and node secrets: its folder and file are
// readable by the user alone, and the folder goes away as soon as the core has read it.
bool writePrivateFile(const QString& path, const QByteArray& bytes, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        error = "cannot create " + path + ": " + file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        error = "cannot write " + path + ": " + file.errorString();
        return false;
    }
#ifdef Q_OS_UNIX
    ::fsync(file.handle());
#endif
    file.close();
    return true;
}

}  // namespace

RustCore& RustCore::instance() { return ServiceSlot<RustCore>::get(); }

RustCore::RustCore(OzmCore* binding, QObject* parent)
    : QObject(parent), m_binding(binding ? binding : &OzmCore::instance()), m_apiCache(&ApiMemoryCache::instance())
{
    m_debugSwitchSubscription = QObject::connect(&SecureLogger::instance(), &SecureLogger::enabledStates, this,
                                                 [this](bool enabled) { syncCoreLogging(enabled, enabled); });
}

RustCore::~RustCore() { QObject::disconnect(m_debugSwitchSubscription); }

CoredTrafficRate& RustCore::trafficRate() const { return m_trafficRate ? *m_trafficRate : CoredTrafficRate::instance(); }

bool RustCore::debugLogOn() const { return SecureLogger::instance().isSessionOpen(); }

// ---- connect and disconnect ----

void RustCore::checkControlCall(const char* call) const
{
    if (!s_controlRequired || s_controlCalls > 0)
        return;
    log(QStringLiteral("%1() called outside the connection control").arg(QLatin1String(call)));
#ifdef VABRIX_DEVELOPMENT_BUILD
    qFatal("RustCore::%s() called outside the connection control", call);
#endif
}

QCoro::Task<bool> RustCore::connect(ServerNode node, std::optional<RouteMode> routeMode)
{
    checkControlCall("connect");
    ++m_sessionRequests;
    if (routeMode)
        m_routeMode = *routeMode;
    std::function<QCoro::Task<bool>()> action = [this, node = std::move(node), routeMode]() {
        return performConnect(node, routeMode);
    };
    const QString failure = QStringLiteral("Connect error");
    co_return co_await underLock(m_connectLock, action, failure);
}

QCoro::Task<bool> RustCore::disconnect()
{
    checkControlCall("disconnect");
    ++m_sessionRequests;
    ++m_disconnectRequests;
    std::function<QCoro::Task<bool>()> action = [this]() { return performDisconnect(); };
    const QString failure = QStringLiteral("Disconnect error");
    co_return co_await underLock(m_connectLock, action, failure);
}

// The crash recovery's own connect: it does not count as a request from outside, and it gives way when
// one arrived meanwhile (a user connect may be waiting for the lock ahead of it or have run already).
QCoro::Task<bool> RustCore::connectForRecovery(ServerNode node, quint64 sessionRequestsAtStart)
{
    log("Recovery: reconnecting " + node.name);
    std::function<QCoro::Task<bool>()> action = [this, node = std::move(node),
                                                 sessionRequestsAtStart]() -> QCoro::Task<bool> {
        if (m_sessionRequests != sessionRequestsAtStart) {
            log(QStringLiteral("Recovery failed: a session the user asked for took over"));
            co_return false;
        }
        co_return co_await performConnect(node, m_routeMode);
    };
    const QString failure = QStringLiteral("Connect error");
    co_return co_await underLock(m_connectLock, action, failure);
}

QCoro::Task<int> RustCore::stop()
{
    std::optional<int> code = co_await bounded::awaitWithin(m_binding->stop(), Timing::scaled(kTeardownStepLimit));
    if (!code) {
        log(QStringLiteral("stop() timed out after 5s; continuing teardown") + kWorkerNote);
        co_return -1;
    }
    co_return *code;
}

QCoro::Task<void> RustCore::runTeardownStep(QString name, std::function<QCoro::Task<void>()> step)
{
    QElapsedTimer watch;
    watch.start();
    const std::optional<bool> done = co_await bounded::awaitWithin(completedAsTrue(step()), Timing::scaled(kTeardownStepLimit));
    if (!done)
        log(name + " timed out after 5s; continuing teardown" + kWorkerNote);
    else
        log(QStringLiteral("%1 finished in %2ms").arg(name).arg(watch.elapsed()));
}

QCoro::Task<void> RustCore::teardownActiveDesktopNetworking()
{
    if (m_tunnelMode == TunnelMode::tun && m_nativeTunActive) {
        if (m_binding->isInitialized())
            co_await m_binding->stopNativeTun();
        m_nativeTunActive = false;
        co_return;
    }
    co_await setSystemProxy(false);
}

QCoro::Task<void> RustCore::setSystemProxy(bool enable)
{
    SystemProxyState& state = SystemProxyState::instance();
    state.setPorts(m_httpPort, m_socksPort);
    co_await state.setSystemProxy(enable);
}

QCoro::Task<bool> RustCore::recoverDesktopProxyState()
{
    std::function<QCoro::Task<bool>()> action = [] { return SystemProxyState::instance().recoverDesktopProxyState(); };
    co_return co_await m_connectLock.synchronized(action);
}

void RustCore::startProxyRecovery()
{
    if (m_proxyRecoveryDone)
        return;
    m_proxyRecoveryDone = std::make_shared<QPromise<void>>();
    m_proxyRecoveryDone->start();
    // Eager: the lock is taken before this call returns, ahead of any connect asked for after it.
    startDetached(runProxyRecovery(m_proxyRecoveryDone));
}

QCoro::Task<void> RustCore::runProxyRecovery(std::shared_ptr<QPromise<void>> done)
{
    try {
        if (co_await recoverDesktopProxyState())
            log(QStringLiteral("Recovering desktop proxy state from previous session"));
    } catch (const std::exception& e) {
        log("Desktop proxy recovery failed: " + errorText(e));
    }
    done->finish();
}

QCoro::Task<void> RustCore::proxyRecoveryFinished()
{
    if (!m_proxyRecoveryDone)
        co_return;
    QFuture<void> finished = m_proxyRecoveryDone->future();
    co_await finished;
}

void RustCore::resetTrafficBaseline()
{
    statsUpBytes = 0;
    statsDownBytes = 0;
    statsSampledAt.reset();
}

std::optional<QString> RustCore::noCoreEntryReason(const ServerNode& node)
{
    switch (node.problem) {
    case NodeProblem::unknownProtocol: return QStringLiteral("no builder for protocol ") + node.protocol;
    case NodeProblem::cannotBuild: return QStringLiteral("its entry cannot be built");
    case NodeProblem::optionNotCarried: return QStringLiteral("needs the option ") + optionNotCarriedOf(node);
    case NodeProblem::none: break;
    }
    try {
        if (compactOutboundForNode(node).empty())
            return QStringLiteral("no builder for protocol ") + node.protocol;
    } catch (const std::exception&) {
        // An entry that fails to build fails the connect with its own error, as before.
    }
    return std::nullopt;
}

QCoro::Task<bool> RustCore::performConnect(ServerNode node, std::optional<RouteMode> routeMode)
{
    m_lastErrorMessage.reset();
    if (routeMode)
        m_routeMode = *routeMode;

    // A node without a core entry (a protocol no builder knows, a node judged unusable) carries no
    // connection: refused before anything runs, a running session left as it is. A core given the empty
    // entry would start and report itself connected while nothing could pass.
    if (const std::optional<QString> why = noCoreEntryReason(node)) {
        log(QStringLiteral("Connect refused: %1 (%2)").arg(QString::fromLatin1(outbound::kNoCoreEntry), *why));
        m_lastErrorMessage = QString::fromLatin1(outbound::kNoCoreEntry) + QStringLiteral(": ") + *why;
        co_return false;
    }

    if (m_connected) {
        bool running = false;
        try {
            running = m_binding->isInitialized() && m_binding->isRunning();
        } catch (const std::exception& e) {
            log("Core state query failed: " + errorText(e));
        }
        if (running) {
            bool switched = false;
            try {
                switched = co_await switchNodeInPlace(node);
            } catch (const std::exception& e) {
                log("In-place switch error: " + errorText(e));
            }
            if (switched)
                co_return true;
        }
        log(QStringLiteral("connect() requested while core is already running; disconnecting current session first "
                           "(in-place swap not applicable)"));
        co_await performDisconnect();
    }

    QString error;
    std::optional<QString> ownText;
    try {
        co_return co_await connectSteps(node);
    } catch (const ProxyRecordNotSavedError& e) {
        // The connection's own refusal, whatever the core reported: the screen says why nothing was changed.
        error = errorText(e);
        ownText = e.message();
    } catch (const std::exception& e) {
        error = errorText(e);
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    // Anything thrown on the way (a node whose outbound cannot be built, a proxy that cannot be set)
    // undoes what was already done, so no half-made session stays behind.
    log("Connect error: " + error);
    std::optional<QString> lastError;
    try {
        if (m_binding->isInitialized()) {
            refreshRuntimeStatus();
            lastError = m_binding->lastError();
            std::function<QCoro::Task<void>()> teardown = [this] { return teardownActiveDesktopNetworking(); };
            co_await runTeardownStep("teardownActiveDesktopNetworking (connect-catch)", teardown);
            if (m_binding->isRunning())
                co_await stop();
            stopCoreLogBridge();
        }
    } catch (const std::exception& e) {
        log("Connect cleanup error: " + errorText(e));
    }
    m_tunnelMode = TunnelMode::systemProxy;
    m_nativeTunActive = false;
    m_lastErrorMessage = ownText ? *ownText : failureMessage(lastError, "Connection failed: " + error, m_runtimeStatus);
    co_return false;
}

QCoro::Task<bool> RustCore::connectSteps(ServerNode node)
{
    QElapsedTimer total;
    total.start();
    if (!co_await ensureLibraryLoaded())
        co_return false;

    SettingsService& settings = SettingsService::instance();
    const TunnelMode requested = settings.tunnelMode();
    const TunnelMode resolved = requested == TunnelMode::tun ? TunnelMode::tun : TunnelMode::systemProxy;
    log(QStringLiteral("connect() start: node=%1 %2, routeMode=%3, requestedTunnelMode=%4, resolvedTunnelMode=%5")
            .arg(node.name, nodeTarget(node), routeModeName(m_routeMode), tunnelModeName(requested),
                 tunnelModeName(resolved)));

    subscribeTessel();

    const int socks = settings.localSocksPort();
    const int http = settings.localHttpPort();
    const bool socksFree = checkPortFree(socks);
    const bool httpFree = checkPortFree(http);
    if (!socksFree || !httpFree) {
        QStringList occupied;
        if (!socksFree)
            occupied << QString::number(socks);
        if (!httpFree)
            occupied << QString::number(http);
        const QString list = occupied.join(", ");
        m_lastErrorMessage = QString::fromUtf8("Local proxy port already in use: %1. Close the conflicting app or change "
                                               "the port in Settings → Local Proxy.").arg(list);
        log(QStringLiteral("Port conflict: requested SOCKS=%1 HTTP=%2, occupied=[%3]. Refusing to start (strict binding).")
                .arg(socks).arg(http).arg(list));
        co_return false;
    }
    m_socksPort = socks;
    m_httpPort = http;
    log(QStringLiteral("Local proxy ports locked - SOCKS: %1, HTTP: %2").arg(m_socksPort).arg(m_httpPort));

    std::optional<RoutingRules> rules;
    if (m_routeMode != RouteMode::global) {
        if (RoutingRulesSource* source = RoutingRulesSource::current())
            rules = co_await source->rulesForRouteMode(m_routeMode);
    }

    // The TUN device must reach the node outside the tunnel, so its name is resolved before the core
    // starts; the caller's node (with its host name) is what the session remembers.
    ServerNode coreNode = node;
    if (resolved == TunnelMode::tun) {
        const ServerNode forTun = co_await resolveNodeForTun(node, resolved);
        coreNode = forTun;
    }
    const bool preResolved = coreNode.address != node.address;

    CoreConfigBuilder builder;
    const CoreConfigBuilder::Session session{m_socksPort, m_httpPort, m_routeMode};
    const QString document = co_await builder.buildCoreConfig(coreNode, rules, session);
    QString nodeLine = "Node: " + nodeTarget(node);
    if (preResolved)
        nodeLine += QStringLiteral(" -> %1:%2 for desktop TUN").arg(coreNode.address).arg(coreNode.port);
    log(nodeLine);

    syncCoreLogging(debugLogOn(), true);

    const int code = co_await startCoreFromFile(document);
    refreshRuntimeStatus();

    if (code != 0) {
        const std::optional<QString> lastError = m_binding->lastError();
        QString line = QStringLiteral("Rust core start() returned %1").arg(code);
        if (lastError)
            line += " | core_error=" + *lastError;
        if (const auto bucket = startErrorBucket(lastError))
            line += " | bucket=" + *bucket;
        log(line);
        stopCoreLogBridge();
        QString text = QStringLiteral("Rust core start() returned %1 for %2").arg(code).arg(nodeTarget(node));
        if (lastError)
            text += " | core_error=" + *lastError;
        recordFailure("core_start_failed", text, lastError);
        m_lastErrorMessage = failureMessage(lastError, QStringLiteral("Rust core start failed (code: %1)").arg(code), m_runtimeStatus);
        // A start that failed half way may still hold listeners or sessions; nothing may keep running.
        co_await stopAfterFailure("core start failed");
        co_return false;
    }

    if (!co_await waitForHealthy(m_socksPort)) {
        refreshRuntimeStatus();
        const std::optional<QString> lastError = m_binding->lastError();
        log(QStringLiteral("Health check failed, stopping core"));
        co_await stop();
        stopCoreLogBridge();
        recordFailure("health_check_failed",
                      QStringLiteral("Core health check failed on port %1 after 10s. Protocol: %2, Address: %3:%4")
                          .arg(m_socksPort).arg(node.protocol, node.address).arg(node.port));
        m_lastErrorMessage = failureMessage(lastError, "Core health check failed or startup timed out", m_runtimeStatus);
        co_return false;
    }

    m_lastNode = node;
    m_activeOutboundTag = QStringLiteral("p0");
    m_sessionRouteMode = m_routeMode;
    m_recoveryAttempts = 0;
    resetTrafficBaseline();
    startWatchdog();

    if (resolved == TunnelMode::tun) {
        log(QStringLiteral("connect() using desktop native TUN path"));
        // The device's stop at teardown looks at the session's mode.
        m_tunnelMode = TunnelMode::tun;
        std::optional<ServerNode> chosen = node;
        const bool tunUp = co_await startDesktopTun(coreNode, std::move(chosen));
        if (!tunUp) {
            cancelWatchdog();
            co_await stopAfterFailure("desktop TUN start failed");
            stopCoreLogBridge();
            m_lastNode.reset();
            m_tunnelMode = TunnelMode::systemProxy;
            m_nativeTunActive = false;
            co_return false;
        }
    } else {
        log(QStringLiteral("connect() using system proxy path"));
        co_await setSystemProxy(true);
    }

    LatencyTest::instance().setProxyHttpPort(m_httpPort);
    m_tunnelMode = resolved;
    m_connected = true;
    emit connectionBroadcast(true);
    unattended(trafficRate().start(), "live traffic start");
    log(QStringLiteral("Connected successfully via Rust FFI (total %1ms)").arg(total.elapsed()));
    co_return true;
}

QCoro::Task<void> RustCore::stopAfterFailure(QString reason)
{
    if (!m_libraryReady || !m_binding->isInitialized())
        co_return;
    const int code = co_await stop();
    log(QStringLiteral("stop() after %1 -> %2").arg(reason).arg(code));
}

QCoro::Task<bool> RustCore::performDisconnect()
{
    try {
        log(QStringLiteral("disconnect() requested by %1").arg(m_connected ? "connected session" : "idle service"));
        cancelWatchdog();
        std::function<QCoro::Task<void>()> teardown = [this] { return teardownActiveDesktopNetworking(); };
        co_await runTeardownStep("teardownActiveDesktopNetworking", teardown);
        if (m_libraryReady && m_binding->isInitialized()) {
            const int code = co_await stop();
            log(QStringLiteral("stop() -> %1").arg(code));
            // A refusal the core answered itself (not the time-out) while it still runs: the session is not
            // over, and saying so keeps the screen from showing disconnected over a running core.
            if (code != 0 && code != -1 && m_binding->isRunning())
                throw StateError(QStringLiteral("the core refused to stop (code %1)").arg(code));
        }
        stopCoreLogBridge();
        m_connected = false;
        emit connectionBroadcast(false);
        m_lastNode.reset();
        m_recoveryAttempts = 0;
        resetTrafficBaseline();
        m_tunnelMode = TunnelMode::systemProxy;
        m_nativeTunActive = false;
        unattended(trafficRate().stop(), "live traffic stop");
        dropBypassState();
        log(QStringLiteral("Disconnected"));
        co_return true;
    } catch (const std::exception& e) {
        log("Disconnect error: " + errorText(e));
    }
    co_return false;
}

// ---- library set-up and start ----

QCoro::Task<bool> RustCore::ensureLibraryLoaded()
{
    if (m_libraryReady)
        co_return true;
    if (!co_await m_binding->initialize()) {
        log(QStringLiteral("Failed to load Rust FFI library"));
        m_lastErrorMessage = QStringLiteral("Failed to load Rust core library");
        co_return false;
    }

    const QString candidate = CorePathResolver::sourceFolder(m_binding->applicationDir());
    QString dataDir = candidate;
    try {
        dataDir = co_await CorePathResolver::mirrorDataDir(candidate);
    } catch (const std::exception& e) {
        log(QString::fromUtf8("Failed to mirror data dir to writable location (%1) — falling back to bundled path "
                              "(core file logging may be disabled on Windows under Program Files)")
                .arg(errorText(e)));
    }
    // Made here, owner-only as every folder of the client: the core would make it with the file mask's mode,
    // readable by every local user, and its log names the nodes used.
    AtomicFile::makeOwnerOnlyPath(dataDir + "/logs");
    m_coreLogPath = QDir::toNativeSeparators(dataDir + "/logs/ozmcore.log");
    log("Data directory: " + dataDir);
    log(QStringLiteral("Core log level: ") + kCoreLogLevel);
    log("Core text log file: " + *m_coreLogPath);

    if (m_binding->hasCrashHandler()) {
        try {
            const QString crashDir = co_await CrashReport::instance().nativeCrashDir();
            const int code = m_binding->setCrashDir(crashDir);
            if (code != 0)
                log(QString::fromUtf8("setCrashDir returned %1 — core crash dumps may be lost").arg(code));
        } catch (const std::exception& e) {
            log("setCrashDir failed: " + errorText(e));
        }
    }

    if (m_binding->init(dataDir) != 0) {
        log(QStringLiteral("Rust runtime initialization failed"));
        m_lastErrorMessage = QStringLiteral("Rust runtime initialization failed");
        co_return false;
    }
    m_libraryReady = true;
    syncCoreLogging(debugLogOn(), true);
    log("Rust core version: " + m_binding->version());
    if (!refreshCapabilities(true))
        log(QStringLiteral("Runtime capability contract FFI is not available"));
    co_return true;
}

QCoro::Task<int> RustCore::startCoreFromFile(QString document)
{
    if (!m_binding->hasFileBasedStart())
        co_return co_await m_binding->start(document);

    // The file carries the node's credentials: readable by this user only, named so the start-up's
    // cleaner removes it should a crash leave it behind (and claimed, so the cleaner of this very run
    // leaves it alone while the core reads it), and overwritten and deleted once the core has read it.
    QString path;
    QString failure;
    std::optional<int> code;
    bool vanished = false;
    try {
        path = AppPaths::ensure(AppPaths::tempDir()) + "/" + SecureFileCleaner::newCoreConfigName();
        SecureFileCleaner::claim(path);
        // A synced write: on a worker, since on a busy disk it can hold its thread for a good part of a second.
        auto write = [path, bytes = document.toUtf8()] {
            QString error;
            return writePrivateFile(path, bytes, error) ? QString() : error;
        };
        const QString error = co_await runInWorker(std::move(write));
        if (!error.isEmpty())
            throw std::runtime_error(error.toStdString());
        code = co_await m_binding->startFromFile(path);
        vanished = !QFileInfo::exists(path);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!path.isEmpty()) {
        co_await SecureFileCleaner::secureDelete(path);
        SecureFileCleaner::release(path);
    }
    if (code && *code != 0 && vanished) {
        // Something removed the file before the core could read it: that start says nothing about the
        // configuration, which the core still gets, from memory.
        log(QStringLiteral("file-based start failed (%1) with its configuration file gone; starting from memory")
                .arg(*code));
        co_return co_await m_binding->start(document);
    }
    if (code)
        co_return *code;
    log(QStringLiteral("file-based start setup failed (%1); falling back to in-memory start").arg(failure));
    co_return co_await m_binding->start(document);
}

bool RustCore::checkPortFree(int port)
{
    if (port < 1 || port > 65535) {
        log(QStringLiteral("bind check threw non-SocketException for %1: port out of range").arg(port));
        return false;
    }
    QTcpServer server;
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), quint16(port))) {
        log(QString::fromUtf8("bind check failed for loopback:%1 — errno=%2 msg=%3")
                .arg(port).arg(int(server.serverError())).arg(server.errorString()));
        return false;
    }
    server.close();
    return true;
}
