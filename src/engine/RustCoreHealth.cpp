// The health wait after every start, the failure texts and records, the watchdog and crash recovery.
#include "engine/RustCore.h"

#include <algorithm>
#include <cmath>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>

#include <QCoroAbstractSocket>
#include <QCoroTimer>

#include "engine/CoredTrafficRate.h"
#include "foundation/DetachedTasks.h"
#include "engine/OzmCore.h"
#include "foundation/Clock.h"
#include "foundation/CrashReport.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"

namespace {

constexpr const char* kTag = "RustCore";

void log(const QString& message) { Log::info(kTag, message); }

// A missing report, a report that is no object, a missing key and a null or blank value all come
// back as no text, so callers need one test for "the core said nothing".
std::optional<QString> statusText(const std::optional<Json>& status, const char* key)
{
    if (!status || !status->is_object())
        return std::nullopt;
    const auto it = status->find(key);
    if (it == status->end())
        return std::nullopt;
    return RustCore::reportText(*it);
}

// The word "null" counts as no text, because it would otherwise reach the user as an error
// message. " timeout " becomes "timeout", while " null " and blanks become nothing.
std::optional<QString> usable(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String("null"))
        return std::nullopt;
    return trimmed;
}

// An accepted TCP connection on the loopback address is the whole test; no bytes are sent, so it
// shows that something listens on the port and not that traffic gets through. The limit bounds the
// wait for a port that does not answer.
QCoro::Task<bool> probeOnce(int port, std::chrono::milliseconds limit)
{
    QTcpSocket socket;
    const bool opened = co_await qCoro(socket).connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(port),
                                                              QIODevice::ReadWrite, limit);
    socket.abort();
    co_return opened;
}

// Recovery is started from a timer handler that cannot await it, so exceptions end here. One not
// derived from std::exception is swallowed without a log line.
QCoro::Task<void> unattended(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        log("Crash recovery failed: " + errorText(e));
    } catch (...) {
    }
}

// Same role for other detached work, with a label that tells the log which task failed.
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

}  // namespace

// Strings are taken as they are and other values as their JSON text: 3 gives "3" and true gives
// "true". Both then pass through usable(), so a string holding only blanks counts as absent.
std::optional<QString> RustCore::reportText(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    const QString text = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
    return usable(text);
}

// Healthy means two things at once: the core says it runs and its local port accepts a connection.
// Until then the loop polls with growing pauses, and it ends early on a requested disconnect or
// when a stopped core has given a reason.
QCoro::Task<bool> RustCore::waitForHealthy(int port)
{
    QElapsedTimer watch;
    watch.start();
    // Budget and delays go through the same scaling, so their proportions hold when the clock is
    // scaled.
    const qint64 budget = Timing::scaled(kHealthBudget).count();
    const qint64 maxDelay = Timing::scaled(kHealthMaxDelay).count();
    const qint64 minDelay = Timing::scaled(kHealthFirstDelay).count();
    qint64 delay = minDelay;
    int attempts = 0;
    // A disconnect asked for meanwhile waits behind this connect for the engine's lock: the wait gives up at
    // once instead of holding the session's end for the rest of the budget.
    const quint64 disconnectsAtStart = m_disconnectRequests;
    while (watch.elapsed() < budget) {
        if (m_disconnectRequests != disconnectsAtStart) {
            log(QStringLiteral("Health check given up after %1 attempts: a disconnect was asked for").arg(attempts));
            co_return false;
        }
        ++attempts;
        // A state query that throws leaves this false, so the attempt counts as not running. That
        // alone does not end the wait; an error text or a fatal class is needed as well.
        bool running = false;
        try {
            running = m_binding->isRunning();
        } catch (const std::exception& e) {
            log("Health check state query failed: " + errorText(e));
        }
        // The port is probed only when the core says it runs, so another process that happens to
        // listen there cannot pass for a stopped core.
        if (running && co_await probeOnce(port, Timing::scaled(kHealthProbeLimit))) {
            log(QStringLiteral("Health check passed on port %1 (attempt %2, %3ms)").arg(port).arg(attempts).arg(watch.elapsed()));
            co_return true;
        }
        // When the query gives nothing, this returns the report cached earlier, so the error
        // fields read below can be older than this attempt.
        const std::optional<Json> status = refreshRuntimeStatus();
        const std::optional<QString> errorClass = statusText(status, "last_error_class");
        const std::optional<QString> message = statusText(status, "last_error_message");
        std::optional<QString> ffiError;
        try {
            ffiError = usable(m_binding->lastError());
        } catch (const std::exception&) {
        }
        // Errors reported by a running core do not end the wait, as it may still come up. Once it
        // is not running, any error text is enough, whatever its class. A class outside the three
        // named here, such as retryable_warmup, keeps the loop going if no text comes with it.
        if (!running) {
            const bool fatalClass = errorClass
                && (*errorClass == "fatal_config" || *errorClass == "capability_missing" || *errorClass == "auth_or_policy");
            if (fatalClass || message || ffiError) {
                QString line = "Health check aborted early: class=" + errorClass.value_or("null") + " ";
                if (message)
                    line += "runtime_error=" + *message + " ";
                if (ffiError)
                    line += "ffi_error=" + *ffiError;
                log(line.trimmed());
                co_return false;
            }
        }
        const qint64 remaining = budget - watch.elapsed();
        if (remaining <= 0)
            break;
        // Sleeping no longer than what is left keeps the pause from overrunning the budget.
        co_await QCoro::sleepFor(std::chrono::milliseconds(std::min(delay, remaining)));
        // With a first delay of 100 and a cap of 500, the pauses would be 100, 200, 400, 500 and
        // then 500 again.
        delay = std::clamp(delay * 2, minDelay, maxDelay);
    }
    log(QStringLiteral("Health check FAILED after %1 attempts in %2ms on port %3").arg(attempts).arg(watch.elapsed()).arg(port));
    co_return false;
}

// Turns the core's error class into the text for a failed start. The message in the status report
// wins over the binding's last error. Some classes put advice before that detail, others show the
// detail alone and use a fixed sentence or the fallback when there is none.
QString RustCore::failureMessage(const std::optional<QString>& lastError, const QString& fallback,
                                 const std::optional<Json>& runtimeStatus)
{
    const std::optional<QString> errorClass = statusText(runtimeStatus, "last_error_class");
    const std::optional<QString> message = statusText(runtimeStatus, "last_error_message");
    const std::optional<QString> error = usable(lastError);
    const std::optional<QString> detailText = message ? message : error;

    if (errorClass == QStringLiteral("retryable_warmup"))
        return detailText ? "Core warmup timed out. Retry this node once. Details: " + *detailText
                          : QStringLiteral("Core warmup timed out. Retry this node once.");
    if (errorClass == QStringLiteral("capability_missing"))
        return detailText.value_or("This node requires a capability that is not available in the current core package.");
    if (errorClass == QStringLiteral("route_fallback_recommended"))
        return detailText ? "This route failed. Try another node or route mode. Details: " + *detailText
                          : QStringLiteral("This route failed. Try another node or route mode.");
    if (errorClass == QStringLiteral("auth_or_policy"))
        return detailText.value_or("Connection blocked by account, device, or policy state.");
    if (errorClass == QStringLiteral("fatal_config"))
        return detailText.value_or(fallback);

    // Reached without a class or with one not handled above. With fallback "Start failed", message
    // and error both "port busy", and a snapshot with stage "bind" and detail "1080", the result
    // is "Start failed. port busy | stage=bind (1080)".
    QStringList parts;
    if (message)
        parts << *message;
    // The core often has the same text in both places; comparing them keeps it from appearing
    // twice.
    if (error && error != message)
        parts << *error;
    if (runtimeStatus && runtimeStatus->is_object()) {
        const auto snapshot = runtimeStatus->find("last_startup_snapshot");
        if (snapshot != runtimeStatus->end() && snapshot->is_object()) {
            const auto stageIt = snapshot->find("stage");
            const auto detailIt = snapshot->find("detail");
            const std::optional<QString> stage = stageIt != snapshot->end() ? reportText(*stageIt) : std::nullopt;
            const std::optional<QString> detail = detailIt != snapshot->end() ? reportText(*detailIt) : std::nullopt;
            // A detail is shown only as an addition to its stage; without a stage it is left out.
            if (stage)
                parts << "stage=" + *stage + (detail ? " (" + *detail + ")" : QString());
        }
    }
    if (parts.isEmpty())
        return fallback;
    return fallback + ". " + parts.join(" | ");
}

// A failed health check goes to the log and not into the crash records; other failure types are
// written with the ports and the core's last error.
void RustCore::recordFailure(const QString& type, const QString& text, const std::optional<QString>& lastError)
{
    if (type == QLatin1String("health_check_failed")) {
        log("Not recording health_check_failed as crash: " + text);
        return;
    }
    const Json extra = failureRecordExtra(type, m_socksPort, m_httpPort, lastError);
    // Best effort and not awaited: a report that cannot be written never fails the connect. Counted, so the
    // quit waits for its write.
    DetachedTasks::start(CrashReport::instance().record("rust_core_failure", text, QString(), std::nullopt, extra),
                         "RustCore");
}

// Builds the record from its arguments alone and touches no engine state. An absent or empty last
// error leaves the key out instead of storing an empty text.
Json RustCore::failureRecordExtra(const QString& type, int socksPort, int httpPort, const std::optional<QString>& lastError)
{
    Json extra = Json::object();
    extra["failure_type"] = type.toStdString();
    extra["socks_port"] = socksPort;
    extra["http_port"] = httpPort;
    extra["engine"] = "rust_ffi";
    if (lastError && !lastError->isEmpty()) {
        // The marker comes on top of the limit: with a limit of 10, a text of 12 characters is
        // stored as its first 10 plus "...[truncated]". A text of exactly the limit stays whole.
        QString cut = *lastError;
        if (cut.size() > kRecordedLastErrorLimit)
            cut = cut.left(kRecordedLastErrorLimit) + "...[truncated]";
        extra["last_error"] = cut.toStdString();
    }
    return extra;
}

// Reduces a free error text to a short fixed name. The pattern may stand anywhere in the text,
// case counts, and the first matching row wins. A text that matches no row gives no bucket.
std::optional<QString> RustCore::startErrorBucket(const std::optional<QString>& lastError)
{
    if (!lastError || lastError->isEmpty())
        return std::nullopt;
    // The patterns must match the core's wording letter for letter. If the core changes a message,
    // its row has to change too, or that error loses its bucket.
    static const std::pair<const char*, const char*> kBuckets[] = {
        {"vesprin outbound: tls.publicKey", "vesprin_publickey_invalid"},
        {"vesprin outbound: tls.shortId required when publicKey set", "vesprin_reality_missing_shortid"},
        {"vesprin outbound: tls.sni required", "vesprin_missing_sni"},
        {"vesprin outbound: master_key_hex", "vesprin_masterkey_invalid"},
        {"vesprin outbound: user_id_hex", "vesprin_userid_invalid"},
        {"vesprin outbound: tls.h2InitialWindowSize=", "vesprin_h2_window_oob"},
        {"vesprin outbound: unknown transport_pref entry", "vesprin_unknown_transport"},
        {"vesprin outbound: no transports available", "vesprin_no_transports"},
    };
    for (const auto& [pattern, bucket] : kBuckets) {
        if (lastError->contains(QLatin1String(pattern)))
            return QString::fromLatin1(bucket);
    }
    return std::nullopt;
}

// The timer goes through deleteLater because this can be reached from its own timeout handler,
// through a recovery that gives up; deleting it directly there would destroy an object still in
// use.
void RustCore::cancelWatchdog()
{
    if (m_watchdogTimer) {
        m_watchdogTimer->stop();
        m_watchdogTimer->deleteLater();
        m_watchdogTimer = nullptr;
    }
}

// Any earlier timer is replaced, so one watchdog runs per engine. It keeps ticking during a
// recovery, and the recovery's own flag turns those further ticks away.
void RustCore::startWatchdog()
{
    cancelWatchdog();
    m_watchdogTimer = new QTimer(this);
    m_watchdogTimer->setInterval(Timing::scaled(kWatchdogInterval));
    QObject::connect(m_watchdogTimer, &QTimer::timeout, this, [this] {
        if (!m_binding->isInitialized())
            return;
        // A query that throws says nothing about the core, so this tick is skipped and not treated
        // as a crash. The health wait differs: there a throw counts as not running.
        bool running = true;
        try {
            running = m_binding->isRunning();
        } catch (const std::exception& e) {
            log("Watchdog state query failed: " + errorText(e));
            return;
        }
        // A stopped core is a crash only while the session counts as connected; after an ordinary
        // disconnect it is the expected state.
        if (!running && m_connected) {
            log(QStringLiteral("Core engine stopped unexpectedly"));
            unattended(recoverFromCrash());
        }
    });
    m_watchdogTimer->start();
}

// Restarts the crashed session with growing pauses until it connects, someone else takes over the
// session, or the attempts run out. Only running out leads to the teardown below; the other exits
// leave the session as they find it.
QCoro::Task<void> RustCore::recoverFromCrash()
{
    if (m_recoveryInProgress) {
        log(QStringLiteral("Crash recovery already in progress, skipping"));
        co_return;
    }
    m_recoveryInProgress = true;
    // Kept here: the reconnect's own disconnect forgets the session's node and resets the count.
    const std::optional<ServerNode> node = m_lastNode;
    // Both counters are compared after each pause. A change means that someone asked for something
    // else meanwhile, and a recovery that went on would undo it.
    const quint64 requestsAtStart = m_sessionRequests;
    const quint64 disconnectsAtStart = m_disconnectRequests;
    bool giveUp = false;
    try {
        for (;;) {
            // The count lives in a member, so it can carry over from one crash to the next. The
            // local copy survives the reset done by the reconnect and is written back after a
            // failed attempt.
            const int attempt = ++m_recoveryAttempts;
            log(QStringLiteral("Core crashed, recovery attempt %1/%2").arg(attempt).arg(kMaxRecoveryAttempts));
            // Without a node there is nothing to reconnect to, so this gives up at once, with no
            // pause.
            if (attempt > kMaxRecoveryAttempts || !node) {
                giveUp = true;
                break;
            }
            // Attempts 1, 2 and 3 wait 2, 4 and 8 seconds, as far as the upper bound allows.
            const int seconds = std::clamp(int(std::pow(2, attempt)), 1, kMaxRecoveryDelaySeconds);
            log(QStringLiteral("Retrying in %1s (exponential backoff)...").arg(seconds));
            co_await QCoro::sleepFor(Timing::scaled(std::chrono::milliseconds(seconds * 1000)));
            if (m_disconnectRequests != disconnectsAtStart) {
                log(QStringLiteral("Recovery failed: the session was disconnected during the back-off"));
                break;
            }
            if (m_sessionRequests != requestsAtStart) {
                log(QStringLiteral("Recovery failed: the user connected during the back-off"));
                break;
            }
            if (co_await connectForRecovery(*node, requestsAtStart)) {
                log(QStringLiteral("Recovery successful"));
                break;
            }
            log(QStringLiteral("Recovery connect returned false"));
            // Someone else started a session during the attempt. Leaving without the give-up keeps
            // the teardown from tearing that session down.
            if (m_sessionRequests != requestsAtStart)
                break;
            // A failed restart counts: the next attempt waits longer, the fourth gives up.
            m_recoveryAttempts = attempt;
        }
    } catch (const std::exception& e) {
        log("Recovery failed: " + errorText(e));
    }

    if (giveUp) {
        log(QStringLiteral("Max recovery attempts reached, giving up"));
        try {
            std::function<QCoro::Task<void>()> teardown = [this] { return teardownActiveDesktopNetworking(); };
            co_await runTeardownStep("teardownActiveDesktopNetworking (max-recovery-giveup)", teardown);
            // A core left running after the give-up would keep serving a session nobody owns.
            if (m_libraryReady && m_binding->isInitialized()) {
                const int code = co_await stop();
                log(QStringLiteral("stop() after recovery give-up -> %1").arg(code));
            }
        } catch (const std::exception& e) {
            log("Recovery give-up teardown failed: " + errorText(e));
        }
        // This runs even when the teardown above threw, so the engine does not go on reporting a
        // connection whose core is gone. The node and the connected flag are cleared before the
        // broadcast, so a slot called directly sees the ended state.
        m_recoveryAttempts = 0;
        m_lastNode.reset();
        m_connected = false;
        emit connectionBroadcast(false);
        cancelWatchdog();
        // Stopping the bridge reads the log file once more, which brings the core's last lines
        // into the debug log if the bridge has a file to read.
        stopCoreLogBridge();
        m_tunnelMode = TunnelMode::systemProxy;
        m_nativeTunActive = false;
        // What a disconnect stops, the give-up stops too: the live-traffic stream of a core that is gone and
        // the bypass listeners of a session nobody owns.
        resetTrafficBaseline();
        unattended(trafficRate().stop(), "live traffic stop");
        dropBypassState();
    }
    // Cleared last, so that a crash check during the teardown cannot start a second recovery.
    m_recoveryInProgress = false;
}
