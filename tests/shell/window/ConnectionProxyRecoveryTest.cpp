// The connection control while the engine puts back the proxy settings a crashed run left, and when a
// connect could not record the user's settings first: what the status line says, and what is asked of
// the engine when.
#include <gtest/gtest.h>

#include "engine/ProxyRecordNotSavedError.h"
#include "common/TestSupport.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Clock.h"
#include "shell/l10n/AppLocalizations.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/FakeConnectionEngine.h"

// A namespace of its own: the test sources are compiled in batches, several files to a unit.
namespace proxyrecoverytest {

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

struct ConnectionProxyRecovery : ::testing::Test {
    double previousScale = Timing::scale();
    void SetUp() override { Timing::setScale(0.01); }
    void TearDown() override { Timing::setScale(previousScale); }
};

TEST_F(ConnectionProxyRecovery, AConnectPressedDuringTheRecoveryWaitsForItAndSaysSo)
{
    FakeConnectionEngine engine;
    AwaitLatch recovery;  // the start-up recovery ends when the test opens it
    engine.proxyRecovery = &recovery;
    ConnectionMixin c(engine);
    engine.report = [&c](bool up) { c.onTunnelStateChanged(up); };
    c.setSelectedNode(node("A"));
    auto connecting = c.toggleConnection();
    EXPECT_EQ(c.status(), ShellStatus::connecting);
    EXPECT_EQ(c.statusText(), ConnectionLabels::current().restoringProxySettings);
    EXPECT_TRUE(c.isWaitingForProxyRecovery());
    EXPECT_FALSE(c.isFailed());
    EXPECT_TRUE(engine.connects.isEmpty()) << "the engine was asked to connect before the recovery ended";
    EXPECT_TRUE(c.isBusy());

    recovery.set();
    runTask(std::move(connecting));
    EXPECT_EQ(engine.connects.size(), 1);
    EXPECT_TRUE(engine.sessionUp());
    EXPECT_FALSE(c.isWaitingForProxyRecovery());
    EXPECT_EQ(c.status(), ShellStatus::connected);
    EXPECT_TRUE(c.statusText().startsWith(ConnectionLabels::current().connected)) << c.statusText().toStdString();

    // With no recovery under way the connect goes straight on.
    runTask(c.toggleConnection());
    runTask(c.toggleConnection());
    EXPECT_EQ(engine.connects.size(), 2);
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
        FakeConnectionEngine engine;
        engine.connectAnswer = false;
        engine.lastError = QString::fromLatin1(row.engineText);
        ConnectionMixin c(engine);
        engine.report = [&c](bool up) { c.onTunnelStateChanged(up); };
        c.setSelectedNode(node("A"));
        runTask(c.toggleConnection());
        EXPECT_EQ(c.status(), ShellStatus::error);
        EXPECT_EQ(c.statusText(), AppLocalizations::fill(labels.connectionFailedBecause, {row.cause}));
        EXPECT_EQ(c.statusText(), row.shown);
    }
}

}  // namespace proxyrecoverytest
