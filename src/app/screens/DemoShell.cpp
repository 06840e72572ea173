/*
 * Puts real shell controllers on top of backends that answer from fixed data, so pages can be
 * drawn as if a user were signed in. The static node table feeds both the connection and the node
 * list; choosing a node in the list starts a connect on the connection controller, which ends in
 * the fake backend. Construction only wires the objects together. Call load() afterwards and
 * before showing a page, since it fills the nodes and account figures and selects the first node.
 * The controllers refer to the backends and the shell to the controllers, so teardown runs from
 * the shell downwards.
 */
#include "DemoShell.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include "foundation/DetachedTask.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/NodeListController.h"
#include "shell/window/RootShellNewState.h"

namespace {

class DemoConnection : public ConnectionBackend {
public:
    QCoro::Task<bool> connect(ServerNode, RouteMode) override
    {
        m_running = true;
        co_return true;
    }
    QCoro::Task<bool> disconnect() override
    {
        m_running = false;
        co_return true;
    }
    std::optional<QString> lastErrorMessage() const override { return std::nullopt; }
    QCoro::Task<QList<ServerNode>> fetchNodes() override { co_return DemoShell::demoNodes(); }
    // The totals grow by a fixed step on each call, not with time: the first call gives 180,000
    // and 2,400,000 bytes, the second 360,000 and 4,800,000. They carry on from the old totals
    // after a reconnect.
    std::optional<std::pair<qint64, qint64>> trafficCounters() override
    {
        if (!m_running)
            return std::nullopt;
        m_up += 180'000;
        m_down += 2'400'000;
        return std::make_pair(m_up, m_down);
    }
    QCoro::Task<void> addHistory(ConnectionHistoryEntry) override { co_return; }
    QCoro::Task<bool> confirmAdminRestart(QString, QString, QString, QString) override { co_return false; }
    QCoro::Task<ElevationResult> restartElevated() override { co_return ElevationResult::cancelled; }

private:
    bool m_running = false;
    qint64 m_up = 0;
    qint64 m_down = 0;
};

class DemoNodes : public NodeListBackend {
public:
    QCoro::Task<std::pair<std::optional<QList<ServerNode>>, bool>> fastLoadNodes() override
    {
        std::pair<std::optional<QList<ServerNode>>, bool> out{DemoShell::demoNodes(), false};
        co_return out;
    }
    QCoro::Task<QList<ServerNode>> fetchNodes(bool) override { co_return DemoShell::demoNodes(); }
    QCoro::Task<void> clearCache() override { co_return; }
    QCoro::Task<void> testBatch(QList<ServerNode> nodes,
                                std::function<void(const ServerNode&, int latencyMs)> progress) override
    {
        for (const ServerNode& node : nodes)
            progress(node, node.latencyMs.value_or(-1));
        co_return;
    }
};

class DemoAccount : public AccountDataSource {
public:
    QCoro::Task<AccountSubscription> fetchSubscription() override
    {
        AccountSubscription sub;
        sub.planId = 1;
        // Counted from today, so the plan has 23 days left on every run.
        sub.expiresAt = QDateTime::currentSecsSinceEpoch() + 23 * 86400;
        // Shifting by 30 turns GiB into bytes, and the LL suffix is needed because the result
        // doesn't fit a 32-bit int. 12 + 86 = 98 of 200 GiB makes the plan 49% used.
        sub.uploadBytes = 12LL << 30;
        sub.downloadBytes = 86LL << 30;
        sub.totalBytes = 200LL << 30;
        sub.planName = QStringLiteral("Standard");
        co_return sub;
    }
    QCoro::Task<AccountUser> fetchUser() override
    {
        AccountUser user;
        user.email = QStringLiteral("demo@vabrix.test");
        user.balanceCents = 4250;
        co_return user;
    }
    QCoro::Task<QList<Json>> fetchPlanItems() override { co_return QList<Json>{}; }
};

}  // namespace

// Defined here so the header needs none of the backend types. As the first member of DemoShell it
// is destroyed last, after the controllers that refer to it.
struct DemoShell::Backends {
    DemoConnection connection;
    DemoNodes nodes;
    DemoAccount account;
};

QList<ServerNode> DemoShell::demoNodes()
{
    static const struct {
        const char* name;
        const char* protocol;
        int latency;
    } rows[] = {
        {"🇭🇰 Hong Kong 01", "vmess", 38},   {"🇭🇰 Hong Kong 02", "vless", 52},  {"🇯🇵 Tokyo 01", "trojan", 74},
        {"🇯🇵 Osaka 02", "shadowsocks", 91}, {"🇸🇬 Singapore 01", "vless", 118}, {"🇺🇸 Los Angeles 01", "hysteria2", 166},
        {"🇺🇸 San Jose 02", "tuic", 189},     {"🇩🇪 Frankfurt 01", "vmess", 243}, {"🇬🇧 London 01", "trojan", 262},
        {"🇰🇷 Seoul 01", "vless", 97},        {"🇹🇼 Taipei 01", "anytls", 65},    {"🇦🇺 Sydney 01", "wireguard", -1},
    };
    QList<ServerNode> out;
    int i = 0;
    for (const auto& row : rows) {
        ServerNode node;
        node.name = QString::fromUtf8(row.name);
        node.address = QStringLiteral("node%1.vabrix.test").arg(++i);
        node.port = 443;
        node.protocol = QLatin1String(row.protocol);
        // One digit keeps the credential at a fixed length. It repeats, row 11 ending in 1 like
        // row 1, while the address counts on to node12 and stays unique.
        node.credential = QStringLiteral("00000000-0000-4000-8000-00000000000%1").arg(i % 10);
        // A latency of -1 leaves the field empty, which gives the pictures one node without a
        // measurement.
        if (row.latency > 0)
            node.latencyMs = row.latency;
        out.append(node);
    }
    return out;
}

DemoShell::DemoShell() : m_backends(std::make_unique<Backends>())
{
    m_connection = std::make_unique<ConnectionMixin>(m_backends->connection);
    m_connection->setLabels(ConnectionLabels::current());
    m_nodeList = std::make_unique<NodeListController>(
        m_backends->nodes, [this](const ServerNode& node) {
            // The callback can't wait, so the connect runs detached and the choice is reported as
            // made before the connect has finished.
            startDetached(m_connection->connectNode(node));
            return NodeListController::SelectOutcome::Selected;
        },
        [](NodeListController::ToastKind, const QString&) {});
    m_account = std::make_unique<AccountDataController>(m_backends->account);
    m_shell = std::make_unique<RootShellNewState>(m_connection.get(), m_nodeList.get(), m_account.get(), RootShellNewState::Hooks{});
}

DemoShell::~DemoShell()
{
    // The shell goes first because it holds plain pointers to the other three. The node list goes
    // before the connection because its callback uses m_connection.
    m_shell.reset();
    m_nodeList.reset();
    m_connection.reset();
    m_account.reset();
}

void DemoShell::load()
{
    bool nodes = false;
    bool account = false;
    // These lambdas are named locals because a coroutine reads its captures from the lambda
    // object, which must still exist when the coroutine resumes.
    auto loadNodes = [&]() -> QCoro::Task<void> {
        co_await m_nodeList->loadNodes();
        nodes = true;
    };
    auto loadAccount = [&]() -> QCoro::Task<void> {
        co_await m_account->loadAllUserData();
        account = true;
    };
    startDetached(loadNodes());
    startDetached(loadAccount());
    QElapsedTimer timer;
    timer.start();
    // Stops when both flags are set or after five seconds, whichever is first; the check below
    // covers a list that is absent or empty.
    while ((!nodes || !account) && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!m_nodeList->nodes().has_value() || m_nodeList->nodes()->isEmpty())
        return;
    // The list and the connection each keep their own selection, so both are set to the same node.
    m_nodeList->setSelectedNode(m_nodeList->nodes()->constFirst());
    m_connection->setSelectedNode(m_nodeList->nodes()->constFirst());
}
