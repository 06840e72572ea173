// Keeps the TUN bypass list current while a TUN session runs: the backend's middleware and API-domain
// lists and the node's own address can change, and traffic to a host missing from the list would go
// through the tunnel. New addresses go to the running core live; when it cannot take them, the
// session is reconnected so the next start carries the whole list.
#include "engine/RustCore.h"

#include <QCoroTimer>

#include "backend/provider/ApiDomainManager.h"
#include "backend/provider/MiddlewareManager.h"
#include "engine/OzmCore.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"

namespace {

constexpr const char* kTag = "RustCore";

void log(const QString& message) { Log::info(kTag, message); }

// The timer callback drops the task it gets back, so nobody would see an exception from it. Taking
// the task by value keeps it alive in this frame until it ends. The reconcile logs what its own
// try block throws; this wrapper also covers what comes before that block, such as copying the
// node.
QCoro::Task<void> unattendedReconcile(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        log("Bypass reconcile threw: " + errorText(e));
    }
}

}  // namespace

// Gives log text and decides nothing: the caller tests the code against 0 itself. A code without a
// case still gives a readable line, for example 7 becomes "unknown code 7".
QString RustCore::bypassUpdateDescription(int code)
{
    switch (code) {
    case 0:
        return QStringLiteral("applied");
    case -1:
        return QStringLiteral("invalid JSON (client-side fault)");
    case -2:
        return QStringLiteral("TUN not init OR FFI symbol missing (older core without 405aaaa)");
    case -3:
        return QStringLiteral("IP parse error (client-side fault)");
    case -4:
        return QStringLiteral("partial failure (some route ops succeeded, some did not)");
    default:
        return QStringLiteral("unknown code %1").arg(code);
    }
}

// Detaching first makes a repeated call harmless, since otherwise one change would fire two
// handlers. The two connects have separate try blocks so that a failure of the first still leaves
// the second listener in place.
void RustCore::installBypassListeners()
{
    detachBypassListeners();
    try {
        m_middlewareListener = QObject::connect(&MiddlewareManager::instance(), &MiddlewareManager::changeCounterChanged,
                                                this, [this] { scheduleBypassReconcile(QStringLiteral("MiddlewareManager")); });
    } catch (const std::exception& e) {
        log("Bypass reconcile: failed to install MiddlewareManager listener: " + errorText(e));
        m_middlewareListener = {};
    }
    try {
        m_apiDomainListener = QObject::connect(&ApiDomainManager::instance(), &ApiDomainManager::changeCounterChanged,
                                               this, [this] { scheduleBypassReconcile(QStringLiteral("ApiDomainManager")); });
    } catch (const std::exception& e) {
        log("Bypass reconcile: failed to install ApiDomainManager listener: " + errorText(e));
        m_apiDomainListener = {};
    }
}

// Emptying the handles after the disconnect lets this run twice in a row, or before anything was
// installed, with no effect.
void RustCore::detachBypassListeners()
{
    if (m_middlewareListener)
        QObject::disconnect(m_middlewareListener);
    if (m_apiDomainListener)
        QObject::disconnect(m_apiDomainListener);
    m_middlewareListener = {};
    m_apiDomainListener = {};
}

// Stopping the timer keeps a change noticed just before the session's end from starting a
// reconcile afterwards. Without a baseline a reconcile returns at its first check, so the next
// session has to set its own before updates work again.
void RustCore::dropBypassState()
{
    if (m_bypassDebounceTimer) {
        m_bypassDebounceTimer->stop();
        m_bypassDebounceTimer->deleteLater();
        m_bypassDebounceTimer = nullptr;
    }
    detachBypassListeners();
    m_bypassBaseline.reset();
}

// Each call replaces the waiting timer, so a burst of changes ends in one reconcile, counted from
// the last change. With an interval T, changes at 0 and T/2 give a single run at 1.5T, and the log
// names the reason of the second.
void RustCore::scheduleBypassReconcile(const QString& reason)
{
    // A change signalled while the soft reconnect runs is dropped, not queued: a reconcile then
    // would work on a session that is being taken down.
    if (m_softReconnectInProgress)
        return;
    if (m_bypassDebounceTimer) {
        m_bypassDebounceTimer->stop();
        m_bypassDebounceTimer->deleteLater();
    }
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(Timing::scaled(kBypassDebounce));
    QObject::connect(timer, &QTimer::timeout, this, [this, timer, reason] {
        // The member is cleared before the reconcile starts, so a change arriving during it does
        // not touch the timer that has fired. The comparison keeps an older timer from clearing
        // the pointer to its successor.
        if (m_bypassDebounceTimer == timer)
            m_bypassDebounceTimer = nullptr;
        timer->deleteLater();
        unattendedReconcile(reconcileBypass(reason));
    });
    m_bypassDebounceTimer = timer;
    timer->start();
}

// Resolves the node's and the control plane's addresses, compares them with the baseline and acts
// when something is new. The reason is taken by value because the lambda holding the original is
// destroyed with its timer while this coroutine may still be suspended.
QCoro::Task<void> RustCore::reconcileBypass(QString reason)
{
    if (!m_connected || !m_lastNode || !m_bypassBaseline)
        co_return;
    // Copied because the member can be reset while the lookups are awaited, and the soft reconnect
    // at the end still needs the node.
    const ServerNode node = *m_lastNode;
    const QString prefix = "Bypass reconcile (" + reason + "): ";
    // Started by a timer and awaited by nobody: the service may be gone when a lookup comes back.
    const QPointer<RustCore> self(this);
    try {
        const QStringList nodeIps = co_await resolveNodeIps(node);
        if (!self)
            co_return;
        // The session can end during any await, so the connection is tested again after each
        // lookup. Going on would reconnect a tunnel that was closed in the meantime.
        if (!m_connected) {
            log(prefix + QString::fromUtf8("tunnel dropped during node-IP resolve — aborting without reconnect"));
            co_return;
        }
        const QStringList controlIps = co_await collectBypassIps();
        if (!self)
            co_return;
        if (!m_connected) {
            log(prefix + QString::fromUtf8("tunnel dropped during control-plane resolve — aborting without reconnect"));
            co_return;
        }
        // Node addresses come first and control addresses already present are skipped. With node
        // [a], control [b, a] and baseline [a], the full list is [a, b] and the added list is [b].
        QStringList all = nodeIps;
        for (const QString& ip : controlIps)
            if (!all.contains(ip))
                all << ip;
        const QStringList baseline = m_bypassBaseline.value_or(QStringList());
        QStringList added;
        for (const QString& ip : all)
            if (!baseline.contains(ip))
                added << ip;
        // Additions alone trigger an update. An address that has vanished from the lists leaves
        // the session as it is, even though it is still in the baseline.
        if (added.isEmpty()) {
            log(prefix + QStringLiteral("no new IPs (baseline=%1, new=%2, diff=0)").arg(baseline.size()).arg(all.size()));
            co_return;
        }
        log(prefix + QString::fromUtf8("%1 new IP(s) detected — [%2]").arg(added.size()).arg(added.join(", ")));
        // The core gets the full list, not just the additions. The baseline moves on code 0 alone,
        // so after any other result, a partial failure included, the same addresses still count as
        // new.
        const int code = m_binding->updateNativeTunBypass(all);
        if (code == 0) {
            m_bypassBaseline = all;
            log(prefix + QString::fromUtf8("live FFI applied %1 additions — no reconnect needed").arg(added.size()));
            co_return;
        }
        log(prefix + QStringLiteral("live FFI returned %1 (%2); checking if soft reconnect appropriate")
                         .arg(code).arg(bypassUpdateDescription(code)));
        if (!m_connected) {
            log(prefix + QString::fromUtf8("tunnel dropped before soft reconnect could fire — aborting"));
            co_return;
        }
        co_await softReconnectForBypass(node);
    } catch (const std::exception& e) {
        log("Bypass reconcile threw: " + errorText(e));
    }
}

// Uses the session rebuild callback when one is set; otherwise it disconnects, pauses and connects
// here. Failures are logged and not passed on to the reconcile.
QCoro::Task<void> RustCore::softReconnectForBypass(ServerNode node)
{
    if (m_softReconnectInProgress)
        co_return;
    m_softReconnectInProgress = true;
    const QPointer<RustCore> self(this);
    try {
        if (m_sessionRebuild) {
            // The control runs it as one operation of its own: the drop in between is asked for, and a
            // session that ends during the pause is not started again.
            const bool rebuilt = co_await m_sessionRebuild(node, Timing::scaled(kSoftReconnectPause));
            if (!self)
                co_return;
            log(rebuilt ? QStringLiteral("Soft reconnect for bypass: completed")
                        : QString::fromUtf8("Soft reconnect for bypass: not completed — tunnel is down or the session "
                                            "ended"));
        } else if (!co_await disconnect()) {
            log(QString::fromUtf8("Soft reconnect for bypass: disconnect() returned false — aborting"));
        } else {
            // Read after the disconnect, so that whatever this disconnect did to the counter is
            // not mistaken for a request from outside.
            const quint64 requestsAfterDisconnect = m_sessionRequests;
            co_await QCoro::sleepFor(Timing::scaled(kSoftReconnectPause));
            if (!self)
                co_return;
            // Anything asked of the engine in the pause (a sign-out's disconnect) wins over the rebuild.
            if (m_sessionRequests != requestsAfterDisconnect)
                log(QString::fromUtf8("Soft reconnect for bypass: the session changed in the pause — not reconnecting"));
            else if (co_await connect(node))
                log(QStringLiteral("Soft reconnect for bypass: completed"));
            else
                log(QString::fromUtf8("Soft reconnect for bypass: connect() returned false — tunnel is now down, user "
                                      "must retry manually"));
        }
    } catch (const std::exception& e) {
        log("Soft reconnect for bypass update threw: " + errorText(e));
    }
    // Exceptions land here too, because a flag left set would block later reconciles for as long
    // as the object lives. The early returns above skip it since the object is already gone there.
    if (self)
        m_softReconnectInProgress = false;
}
