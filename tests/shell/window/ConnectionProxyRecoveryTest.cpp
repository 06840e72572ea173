// The connection control while the engine puts back the proxy settings a crashed run left, and when a
// connect could not record the user's settings first: what the status line says, and what is asked of
// the engine when.
#include <gtest/gtest.h>

#include <QCoroSignal>

#include "engine/ProxyRecordNotSavedError.h"
#include "common/TestSupport.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Clock.h"
#include "shell/l10n/AppLocalizations.h"
#include "shell/window/ConnectionController.h"

// A namespace of its own: the test sources are compiled in batches, several files to a unit.
namespace proxyrecoverytest {

QCoro::Task<void> passLatch(AwaitLatch* latch)
{
    if (!latch->isSet())
        co_await qCoro(latch, &AwaitLatch::fired);
}

ServerNode node(const QString& name)
{
    ServerNode n;
    n.name = name;
    n.address = "127.0.0.1";
    n.port = 1080;
    n.protocol = "vless";
    n.network = QStringLiteral("tcp");
    return n;
}

// An engine whose start-up recovery ends when the test opens its latch.
class RecoveringEngine : public ConnectionBackend {
public:
    AwaitLatch recovery;
    int connects = 0;
    bool connectAnswer = true;
    std::optional<QString> lastError;

    QCoro::Task<bool> connect(ServerNode, RouteMode) override
    {
        ++connects;
        co_return connectAnswer;
    }
    QCoro::Task<bool> disconnect() override { co_return true; }
    std::optional<QString> lastErrorMessage() const override { return lastError; }
    QCoro::Task<QList<ServerNode>> fetchNodes() override { co_return QList<ServerNode>{}; }
    std::optional<std::pair<qint64, qint64>> trafficCounters() override { return std::pair<qint64, qint64>{0, 0}; }
    QCoro::Task<void> addHistory(ConnectionHistoryEntry) override { co_return; }
    QCoro::Task<bool> confirmAdminRestart(QString, QString, QString, QString) override { co_return false; }
    QCoro::Task<ElevationResult> restartElevated() override { co_return ElevationResult::cancelled; }
    bool proxyRecoveryRunning() const override { return !recovery.isSet(); }
    QCoro::Task<void> proxyRecoveryFinished() override { co_await passLatch(&recovery); }
};

struct ConnectionProxyRecovery : ::testing::Test {
    double previousScale = Timing::scale();
    void SetUp() override { Timing::setScale(0.01); }
    void TearDown() override { Timing::setScale(previousScale); }
};

TEST_F(ConnectionProxyRecovery, AConnectPressedDuringTheRecoveryWaitsForItAndSaysSo)
{
    RecoveringEngine engine;
    ConnectionController c(engine);
    c.setSelectedNode(node("A"));
    auto connecting = c.toggleConnection();
    EXPECT_EQ(c.status(), ShellStatus::connecting);
    EXPECT_EQ(c.statusText(), ConnectionLabels::current().restoringProxySettings);
    EXPECT_TRUE(c.isWaitingForProxyRecovery());
    EXPECT_FALSE(c.isFailed());
    EXPECT_EQ(engine.connects, 0) << "the engine was asked to connect before the recovery ended";
    EXPECT_TRUE(c.isBusy());

    engine.recovery.set();
    runTask(std::move(connecting));
    EXPECT_EQ(engine.connects, 1);
    EXPECT_FALSE(c.isWaitingForProxyRecovery());
    EXPECT_EQ(c.status(), ShellStatus::connected);
    EXPECT_TRUE(c.statusText().startsWith(ConnectionLabels::current().connected)) << c.statusText().toStdString();

    // With no recovery under way the connect goes straight on.
    runTask(c.toggleConnection());
    runTask(c.toggleConnection());
    EXPECT_EQ(engine.connects, 2);
}

TEST_F(ConnectionProxyRecovery, AConnectThatCouldNotRecordTheSettingsSaysTheDiskTextNotTheSystemProxyOne)
{
    const ConnectionLabels labels = ConnectionLabels::current();
    struct Row {
        const char* engineText;
        QString cause;
        QString shown;
    } rows[] = {
        {ProxyRecordNotSavedError::kText, labels.proxySettingsNotRecorded,
         QStringLiteral("Connection failed: your proxy settings could not be saved first (the disk may be full), so they were "
                        "left as they are")},
        {ProxyRecordNotSavedError::kReadOnlyText, labels.proxySettingsNotRecordedReadOnly,
         QStringLiteral("Connection failed: your proxy settings could not be saved first (the folder where this app keeps its "
                        "data is read-only), so they were left as they are")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.engineText);
        RecoveringEngine engine;
        engine.recovery.set();
        engine.connectAnswer = false;
        engine.lastError = QString::fromLatin1(row.engineText);
        ConnectionController c(engine);
        c.setSelectedNode(node("A"));
        runTask(c.toggleConnection());
        EXPECT_EQ(c.status(), ShellStatus::error);
        EXPECT_EQ(c.statusText(), AppLocalizations::fill(labels.connectionFailedBecause, {row.cause}));
        EXPECT_EQ(c.statusText(), row.shown);
    }
}

}  // namespace proxyrecoverytest
