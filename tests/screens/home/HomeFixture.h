#pragma once

#include <memory>

#include <QCoroSignal>

#include "common/TestSupport.h"
#include "foundation/AwaitLatch.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SettingsService.h"
#include "screens/home/HomeServices.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/FakeConnectionEngine.h"
#include "shell/window/NodeListController.h"
#include "shell/window/RootShellNewState.h"

namespace hometest {

inline ServerNode node(const QString& name, const QString& address = "127.0.0.1", int port = 443,
                       const QString& protocol = "vless")
{
    ServerNode n;
    n.name = name;
    n.address = address;
    n.port = port;
    n.protocol = protocol;
    n.credential = QStringLiteral("cred-") + name + address;
    return n;
}

// No coroutine here awaits anything, so each runs to its end without needing the event loop. The
// cached load and the fetch both return the current list.
class FakeNodes : public NodeListBackend {
public:
    QList<ServerNode> nodes;
    QCoro::Task<std::pair<std::optional<QList<ServerNode>>, bool>> fastLoadNodes() override
    {
        std::pair<std::optional<QList<ServerNode>>, bool> out{nodes, false};
        co_return out;
    }
    QCoro::Task<QList<ServerNode>> fetchNodes(bool) override { co_return nodes; }
    QCoro::Task<void> clearCache() override { co_return; }
    // Runs after each progress call, inside the batch, so a test can act while results are still
    // arriving; left empty, it is skipped.
    std::function<void()> betweenReports;
    QCoro::Task<void> testBatch(QList<ServerNode> list, std::function<void(const ServerNode&, int)> progress) override
    {
        int ms = 40;
        for (const ServerNode& n : list) {
            // The increment comes first, so three nodes report 50, 60 and 70 ms.
            progress(n, ms += 10);
            if (betweenReports)
                betweenReports();
        }
        co_return;
    }
};

class FakeAccount : public AccountDataSource {
public:
    QCoro::Task<AccountSubscription> fetchSubscription() override
    {
        AccountSubscription s;
        s.planName = QStringLiteral("Basic");
        // The LL suffix matters: 100 shifted by 30 bits does not fit a 32-bit int.
        s.totalBytes = 100LL << 30;
        s.uploadBytes = 50LL << 30;
        s.downloadBytes = 40LL << 30;
        co_return s;
    }
    QCoro::Task<AccountUser> fetchUser() override { co_return AccountUser{QStringLiteral("a@b.test"), 1234}; }
    QCoro::Task<QList<Json>> fetchPlanItems() override { co_return QList<Json>{}; }
};

// A shell over fakes, with fresh settings and home services that reach nothing outside the process.
class ShellFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A settings service of this test's own, over the fresh store.
        ServiceSlot<SettingsService>::reset();
        runTask(SettingsService::instance().init());
        HomeServices s;
        s.latencyMultiplier = [] { return 1.0; };
        s.homeLayout = [] { return QStringLiteral("default"); };
        s.accentColor = []() -> std::optional<QString> { return std::nullopt; };
        s.now = [] { return QDateTime(QDate(2026, 3, 10), QTime(10, 0)); };
        s.tagRates = [this] { return rates; };
        s.watchRates = [this](QObject* context, HomeServices::Listener l) {
            return QObject::connect(&rateNotifier, &QObject::objectNameChanged, context, std::move(l));
        };
        HomeServices::setCurrent(std::move(s));
        connection = std::make_unique<ConnectionMixin>(connectionBackend);
        // The engine's events reach the control as the shell wires them, during the calls that cause them.
        connectionBackend.report = [this](bool up) {
            // The callback stays installed after TearDown resets the connection, so a late event
            // must find null here and be dropped.
            if (connection)
                connection->onTunnelStateChanged(up);
        };
        nodeList = std::make_unique<NodeListController>(
            nodesBackend, [](const ServerNode&) { return NodeListController::SelectOutcome::Selected; },
            [](NodeListController::ToastKind, const QString&) {});
        account = std::make_unique<AccountDataController>(accountSource);
        shell = std::make_unique<RootShellNewState>(connection.get(), nodeList.get(), account.get(), RootShellNewState::Hooks{});
    }
    void TearDown() override
    {
        shell.reset();
        nodeList.reset();
        connection.reset();
        account.reset();
        // The installed lambdas capture this fixture and must not outlive it.
        HomeServices::setCurrent(HomeServices::defaults());
        ServiceSlot<SettingsService>::reset();
    }
    void load(QList<ServerNode> nodes)
    {
        nodesBackend.nodes = std::move(nodes);
        runTask(nodeList->loadNodes());
    }
    void notifyRates(std::map<QString, TagRate> r)
    {
        rates = std::move(r);
        // Qt emits objectNameChanged only when the name differs, so each call lengthens it: "",
        // "x", "xx". The rates are stored first so that listeners read the new ones.
        rateNotifier.setObjectName(rateNotifier.objectName() + "x");
    }

    TempAppRoot root;
    FakeConnectionEngine connectionBackend;
    FakeNodes nodesBackend;
    FakeAccount accountSource;
    std::map<QString, TagRate> rates;
    QObject rateNotifier;
    std::unique_ptr<ConnectionMixin> connection;
    std::unique_ptr<NodeListController> nodeList;
    std::unique_ptr<AccountDataController> account;
    std::unique_ptr<RootShellNewState> shell;
};

}  // namespace hometest
