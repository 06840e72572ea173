#pragma once

#include <QCoroSignal>

#include "foundation/AwaitLatch.h"
#include "shell/window/ConnectionBackend.h"

// A connection backend for the shell's window tests: connects at once unless a gate holds the connect.
class FakeShellConnection : public ConnectionBackend {
public:
    AwaitLatch* connectGate = nullptr;
    int connects = 0;

    QCoro::Task<bool> connect(ServerNode, RouteMode) override
    {
        // Counted before the wait, so a connect held at the gate already shows in the number.
        ++connects;
        // The wait sees only a later firing of the signal, so a gate that is already set must be
        // passed without waiting.
        if (connectGate && !connectGate->isSet())
            co_await qCoro(connectGate, &AwaitLatch::fired);
        co_return true;
    }
    QCoro::Task<bool> disconnect() override { co_return true; }
    std::optional<QString> lastErrorMessage() const override { return std::nullopt; }
    QCoro::Task<QList<ServerNode>> fetchNodes() override
    {
        ServerNode node;
        node.name = QStringLiteral("Local A");
        node.address = QStringLiteral("127.0.0.1");
        node.port = 1080;
        node.protocol = QStringLiteral("vless");
        co_return QList<ServerNode>{node};
    }
    std::optional<std::pair<qint64, qint64>> trafficCounters() override { return std::make_pair(qint64(0), qint64(0)); }
    QCoro::Task<void> addHistory(ConnectionHistoryEntry) override { co_return; }
    QCoro::Task<bool> confirmAdminRestart(QString, QString, QString, QString) override { co_return false; }
    QCoro::Task<ElevationResult> restartElevated() override { co_return ElevationResult::cancelled; }
};
