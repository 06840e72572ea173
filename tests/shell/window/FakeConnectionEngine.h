#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QCoroSignal>
#include <QCoroTimer>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "foundation/AwaitLatch.h"
#include "foundation/Errors.h"
#include "shell/window/ConnectionBackend.h"

// The engine as the connection control meets it, without a core: answers what each test sets, and gates
// hold a call until the test releases it. Its connected-state events come in the real engine's order (the
// engine contract table holds it to that): "connected" before a connect or a switch returns, "disconnected"
// then "connected" for a session rebuilt in another route mode, "disconnected" before a disconnect returns
// (also when nothing ran), nothing for the node that already runs, and a failed switch leaves the tunnel
// down after reporting it. A session the core ends on its own (it died and could not be started again)
// reports "disconnected" twice, nobody having asked: when the first restart tears the dead session down,
// and when the engine gives up. A connect still waiting for its core's health gives up for a disconnect, answering
// before the disconnect reports the tunnel down.
class FakeConnectionEngine : public ConnectionBackend {
public:
    bool connectAnswer = true;
    bool throwAdmin = false;
    std::optional<QString> connectThrows;
    bool disconnectThrows = false;
    QString disconnectMessage = QStringLiteral("core busy");
    bool disconnectAnswer = true;
    std::optional<QString> drop;
    std::optional<QString> lastError;
    QList<ServerNode> fetched;
    AwaitLatch* connectGate = nullptr;
    AwaitLatch* fetchGate = nullptr;
    std::optional<std::pair<qint64, qint64>> counters{{0, 0}};
    bool dialogAnswer = false;
    ElevationResult elevation = ElevationResult::cancelled;
    std::optional<bool> tunnelUp;
    // Nodes whose connect fails as one whose outbound cannot be built does.
    QSet<QString> refusedNodes;
    // A connect that starts a core waits for its health until a disconnect cuts it short, and then fails.
    bool connectsWaitForHealth = false;
    // Where the engine's connected-state events go (the shell wires the control's handler in).
    std::function<void(bool)> report;

    // Whether the window is on screen, as the desktop says.
    bool visible = true;
    // While it has not fired, the engine is still putting back the proxy settings a previous run left.
    AwaitLatch* proxyRecovery = nullptr;

    QList<std::pair<QString, RouteMode>> connects;
    int disconnects = 0;
    QList<ConnectionHistoryEntry> history;
    QStringList breadcrumbs;
    QStringList states;  // the state breadcrumbs, in order
    int notifications = 0;  // desktop notifications of a lost connection
    int dialogs = 0;
    QStringList dialogTexts;  // the last administrator question: title, message, confirm and cancel labels

    bool sessionUp() const { return m_sessionMode.has_value(); }
    std::optional<RouteMode> sessionMode() const { return m_sessionMode; }
    // The node names and the route modes of the connects asked for, in order.
    QStringList connectedNames() const
    {
        QStringList out;
        for (const auto& c : connects)
            out << c.first;
        return out;
    }
    QList<RouteMode> connectModes() const
    {
        QList<RouteMode> out;
        for (const auto& c : connects)
            out << c.second;
        return out;
    }
    // The core ends the running session without being asked, for reason (the engine's words; none keeps
    // what drop says): the tunnel is down and the engine says so.
    void endOnItsOwn(std::optional<QString> reason = std::nullopt)
    {
        if (!m_sessionMode)
            return;
        m_sessionMode.reset();
        if (reason)
            drop = std::move(reason);
        emitState(false);
        emitState(false);
    }

    QCoro::Task<bool> connect(ServerNode n, RouteMode mode) override
    {
        connects.append({n.name, mode});
        if (connectGate && !connectGate->isSet())
            co_await qCoro(connectGate, &AwaitLatch::fired);
        if (throwAdmin)
            throw WindowsTunRequiresAdminException::instance();
        if (connectThrows)
            throw GeneralError(*connectThrows);
        const bool refused = !connectAnswer || refusedNodes.contains(n.name);
        // A session in another route mode, or a node it cannot switch to, is torn down first.
        if (m_sessionMode && (refused || *m_sessionMode != mode)) {
            m_sessionMode.reset();
            emitState(false);
        }
        if (refused)
            co_return false;
        // The node that already carries the session in this mode: nothing to do, nothing to report.
        if (m_sessionMode && m_sessionNode == n.name)
            co_return true;
        if (connectsWaitForHealth && !m_sessionMode) {
            m_health = std::make_shared<AwaitLatch>();
            const std::shared_ptr<AwaitLatch> health = m_health;
            co_await qCoro(health.get(), &AwaitLatch::fired);
            m_health.reset();
            co_return false;
        }
        m_sessionMode = mode;
        m_sessionNode = n.name;
        emitState(true);
        co_return true;
    }
    QCoro::Task<bool> disconnect() override
    {
        ++disconnects;
        // The connect waiting for its core's health gives up for it and answers first; the engine's lock
        // then lets this disconnect through.
        if (m_health) {
            m_health->set();
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        }
        if (disconnectThrows)
            throw GeneralError(disconnectMessage);
        if (!disconnectAnswer)
            co_return false;
        m_sessionMode.reset();
        emitState(false);
        co_return true;
    }
    std::optional<QString> lastErrorMessage() const override { return lastError; }
    QCoro::Task<QList<ServerNode>> fetchNodes() override
    {
        if (fetchGate && !fetchGate->isSet())
            co_await qCoro(fetchGate, &AwaitLatch::fired);
        co_return fetched;
    }
    std::optional<std::pair<qint64, qint64>> trafficCounters() override { return counters; }
    QCoro::Task<void> addHistory(ConnectionHistoryEntry entry) override
    {
        history.append(entry);
        co_return;
    }
    QCoro::Task<bool> confirmAdminRestart(QString title, QString message, QString confirm, QString cancel) override
    {
        ++dialogs;
        dialogTexts = {title, message, confirm, cancel};
        co_return dialogAnswer;
    }
    QCoro::Task<ElevationResult> restartElevated() override { co_return elevation; }
    void breadcrumb(const QString& action) override { breadcrumbs.append(action); }
    void stateBreadcrumb(const QString& text) override { states.append(text); }
    bool windowVisible() const override { return visible; }
    void notifyUnexpectedDisconnect() override { ++notifications; }
    bool proxyRecoveryRunning() const override { return proxyRecovery && !proxyRecovery->isSet(); }
    QCoro::Task<void> proxyRecoveryFinished() override
    {
        if (proxyRecovery && !proxyRecovery->isSet())
            co_await qCoro(proxyRecovery, &AwaitLatch::fired);
    }
    std::optional<bool> tunnelConnected() const override { return tunnelUp; }
    std::optional<QString> dropReason() const override { return drop; }

private:
    void emitState(bool up)
    {
        if (report)
            report(up);
    }

    std::optional<RouteMode> m_sessionMode;  // the running session's mode; none while no session runs
    std::shared_ptr<AwaitLatch> m_health;     // what a connect waiting for its core's health waits on
    QString m_sessionNode;
};
