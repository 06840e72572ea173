// The connection control at a session's end: whatever the connection is doing when the session ends, the
// control ends it through the engine, takes no request afterwards and reports nothing of it as a drop.
#include <gtest/gtest.h>

#include <memory>

#include <QCoroSignal>
#include <QCoroTimer>

#include "common/TestSupport.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Clock.h"
#include "shell/window/ConnectionController.h"

namespace {

ServerNode endNode(const QString& name)
{
    ServerNode n;
    n.name = name;
    n.address = "127.0.0.1";
    n.port = 1080;
    n.protocol = "vless";
    return n;
}

// An engine as the control sees it: one lock for connect and disconnect (a disconnect waits behind a
// connect under way, and a connect still waiting for the core's health gives up when one is asked for), a
// tunnel state it reports on its own, and a core that may refuse to stop.
class LockingEngine : public ConnectionBackend {
public:
    bool holdConnects = false;  // a connect waits for its core's health until a disconnect cuts it short
    bool stuck = false;         // the core does not stop
    bool up = false;
    bool hidden = true;         // the window is hidden to the tray: a drop would be a desktop notification
    int connects = 0, disconnects = 0, notifications = 0;
    QList<ConnectionHistoryEntry> history;
    std::function<void(bool)> report;  // the engine's connected-state stream

    QCoro::Task<bool> connect(ServerNode, RouteMode) override
    {
        ++connects;
        if (holdConnects) {
            m_health = std::make_shared<AwaitLatch>();
            const std::shared_ptr<AwaitLatch> health = m_health;
            co_await qCoro(health.get(), &AwaitLatch::fired);
            m_health.reset();
            co_return false;  // given up for the disconnect
        }
        setUp(true);
        co_return true;
    }
    QCoro::Task<bool> disconnect() override
    {
        ++disconnects;
        if (m_health)
            m_health->set();
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (stuck)
            co_return false;
        setUp(false);
        co_return true;
    }
    std::optional<QString> lastErrorMessage() const override { return std::nullopt; }
    QCoro::Task<QList<ServerNode>> fetchNodes() override { co_return QList<ServerNode>{endNode("Fetched")}; }
    std::optional<std::pair<qint64, qint64>> trafficCounters() override { return std::make_pair(qint64(0), qint64(0)); }
    QCoro::Task<void> addHistory(ConnectionHistoryEntry entry) override
    {
        history.append(entry);
        co_return;
    }
    QCoro::Task<bool> confirmAdminRestart(QString, QString, QString, QString) override { co_return false; }
    QCoro::Task<ElevationResult> restartElevated() override { co_return ElevationResult::cancelled; }
    bool windowVisible() const override { return !hidden; }
    std::optional<bool> tunnelConnected() const override { return up; }
    void notifyUnexpectedDisconnect() override { ++notifications; }

private:
    void setUp(bool value)
    {
        const bool changed = up != value;
        up = value;
        if (changed && report)
            report(value);
    }
    std::shared_ptr<AwaitLatch> m_health;
};

struct SessionEndFixture : ::testing::Test {
    FakeClock clock;
    double previousScale = Timing::scale();
    LockingEngine engine;
    std::unique_ptr<ConnectionController> c = std::make_unique<ConnectionController>(engine);

    void SetUp() override
    {
        Timing::setScale(0.01);
        engine.report = [this](bool connected) { c->onTunnelStateChanged(connected); };
    }
    void TearDown() override { Timing::setScale(previousScale); }
};

}  // namespace

TEST_F(SessionEndFixture, EveryMomentOfTheConnectionEndsWithTheTunnelOffAndNoDrop)
{
    enum class Moment { idle, connecting, connected, switchSettling, stuckCore };
    const struct {
        const char* name;
        Moment moment;
        bool ends;
        bool history;
    } rows[] = {
        {"idle", Moment::idle, true, false},
        {"during a connect", Moment::connecting, true, false},
        {"connected", Moment::connected, true, true},
        {"during a switch's settle", Moment::switchSettling, true, true},
        {"a core that refuses to stop", Moment::stuckCore, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        engine = LockingEngine();
        engine.report = [this](bool connected) { c->onTunnelStateChanged(connected); };
        c = std::make_unique<ConnectionController>(engine);
        std::optional<QCoro::Task<void>> running;
        c->setSelectedNode(endNode("First"));
        if (row.moment != Moment::idle && row.moment != Moment::connecting) {
            runTask(c->toggleConnection());
            ASSERT_TRUE(c->isConnected());
            clock.advanceMs(2000);  // the connection counts for the history
        }
        if (row.moment == Moment::connecting) {
            engine.holdConnects = true;
            running.emplace(c->toggleConnection());
            ASSERT_TRUE(c->isBusy());
        } else if (row.moment == Moment::switchSettling) {
            running.emplace(c->connectNode(endNode("Second")));
            ASSERT_TRUE(waitUntil([&] { return c->isConnected(); }));
            ASSERT_TRUE(c->isBusy()) << "the switch's settle is over already";
        } else if (row.moment == Moment::stuckCore) {
            engine.stuck = true;
        }
        const int connectsBefore = engine.connects;

        const bool ended = runTask(c->endSession());
        if (running)
            runTask(std::move(*running));
        clock.advanceMs(2000);  // past the control's debounce of the engine's reports
        spinFor(std::chrono::milliseconds(20));

        EXPECT_EQ(ended, row.ends);
        EXPECT_EQ(engine.up, !row.ends) << "the tunnel's real state";
        EXPECT_FALSE(c->isConnected());
        EXPECT_EQ(engine.notifications, 0) << "an end the control asked for was told as a lost connection";
        EXPECT_FALSE(c->statusText().contains(c->labels().connectionDropped)) << c->statusText().toStdString();
        EXPECT_EQ(c->isFailed(), !row.ends) << c->statusText().toStdString();
        EXPECT_EQ(engine.history.size(), row.history ? 1 : 0);
        // Nothing of the ended session is asked for afterwards: no connect, no route reconnect, no toggle.
        runTask(c->toggleConnection());
        runTask(c->connectNode(endNode("Third")));
        EXPECT_EQ(engine.connects, connectsBefore);
        EXPECT_FALSE(c->isBusy());
    }
}

TEST_F(SessionEndFixture, ARebuildOfTheSessionIsOneOperationThatASessionEndInItsPauseCancels)
{
    c->setSelectedNode(endNode("First"));
    runTask(c->toggleConnection());
    ASSERT_TRUE(c->isConnected());
    engine.hidden = true;
    // Undisturbed: the engine goes down and up again, and the screen never said the connection dropped.
    EXPECT_TRUE(runTask(c->rebuildSession(endNode("First"), std::chrono::milliseconds(5))));
    clock.advanceMs(2000);
    spinFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(c->isConnected());
    EXPECT_EQ(engine.connects, 2);
    EXPECT_EQ(engine.notifications, 0);

    // The session ends in the pause: the core is not started again after it.
    QCoro::Task<bool> rebuild = c->rebuildSession(endNode("First"), std::chrono::milliseconds(50));
    ASSERT_TRUE(waitUntil([&] { return !engine.up; }));
    EXPECT_TRUE(runTask(c->endSession()));
    EXPECT_FALSE(runTask(std::move(rebuild)));
    EXPECT_EQ(engine.connects, 2) << "the core started after the session's end";
    EXPECT_FALSE(engine.up);
    EXPECT_EQ(engine.notifications, 0);
}

TEST_F(SessionEndFixture, ATunnelTheShellDidNotStartIsStoppedNotAdopted)
{
    const struct {
        const char* name;
        bool stops;
    } rows[] = {{"it stops", true}, {"it will not stop", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        engine = LockingEngine();
        engine.up = true;  // left running by an earlier session
        engine.stuck = !row.stops;
        c = std::make_unique<ConnectionController>(engine);
        runTask(c->stopLeftover());
        EXPECT_EQ(engine.disconnects, 1);
        EXPECT_FALSE(c->isConnected()) << "shown as this session's connection";
        EXPECT_EQ(c->isFailed(), !row.stops);
        if (!row.stops)
            EXPECT_EQ(c->statusText(), c->labels().leftoverRunning);
        EXPECT_TRUE(engine.history.isEmpty()) << "a history entry under this session's node";
    }
}
