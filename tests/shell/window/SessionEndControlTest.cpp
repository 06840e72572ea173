// The connection control at a session's end: whatever the connection is doing when the session ends, the
// control ends it through the engine, takes no request afterwards and reports nothing of it as a drop.
#include <gtest/gtest.h>

#include <memory>

#include "common/TestSupport.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Clock.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/FakeConnectionEngine.h"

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

struct SessionEndFixture : ::testing::Test {
    FakeClock clock;
    double previousScale = Timing::scale();
    FakeConnectionEngine engine;
    std::unique_ptr<ConnectionMixin> c = std::make_unique<ConnectionMixin>(engine);

    void SetUp() override
    {
        Timing::setScale(0.01);
        resetEngine();
        engine.report = [this](bool connected) { c->onTunnelStateChanged(connected); };
    }
    // A fresh engine, the window hidden to the tray: a drop would be a desktop notification.
    void resetEngine()
    {
        engine = FakeConnectionEngine();
        engine.visible = false;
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
        resetEngine();
        engine.report = [this](bool connected) { c->onTunnelStateChanged(connected); };
        c = std::make_unique<ConnectionMixin>(engine);
        std::optional<QCoro::Task<void>> running;
        c->setSelectedNode(endNode("First"));
        if (row.moment != Moment::idle && row.moment != Moment::connecting) {
            runTask(c->toggleConnection());
            ASSERT_TRUE(c->isConnected());
            clock.advanceMs(2000);  // the connection counts for the history
        }
        if (row.moment == Moment::connecting) {
            engine.connectsWaitForHealth = true;
            running.emplace(c->toggleConnection());
            ASSERT_TRUE(c->isBusy());
        } else if (row.moment == Moment::switchSettling) {
            running.emplace(c->connectNode(endNode("Second")));
            ASSERT_TRUE(waitUntil([&] { return c->isConnected(); }));
            ASSERT_TRUE(c->isBusy()) << "the switch's settle is over already";
        } else if (row.moment == Moment::stuckCore) {
            engine.disconnectAnswer = false;  // the core does not stop, and the engine says it still runs
            engine.tunnelUp = true;
        }
        const qsizetype connectsBefore = engine.connects.size();

        const bool ended = runTask(c->endSession());
        if (running)
            runTask(std::move(*running));
        clock.advanceMs(2000);  // past the control's debounce of the engine's reports
        spinFor(std::chrono::milliseconds(20));

        EXPECT_EQ(ended, row.ends);
        EXPECT_EQ(engine.sessionUp(), !row.ends) << "the tunnel's real state";
        EXPECT_FALSE(c->isConnected());
        EXPECT_EQ(engine.notifications, 0) << "an end the control asked for was told as a lost connection";
        EXPECT_FALSE(c->statusText().contains(c->labels().connectionDropped)) << c->statusText().toStdString();
        EXPECT_EQ(c->isFailed(), !row.ends) << c->statusText().toStdString();
        EXPECT_EQ(engine.history.size(), row.history ? 1 : 0);
        // Nothing of the ended session is asked for afterwards: no connect, no route reconnect, no toggle.
        runTask(c->toggleConnection());
        runTask(c->connectNode(endNode("Third")));
        EXPECT_EQ(engine.connects.size(), connectsBefore);
        EXPECT_FALSE(c->isBusy());
    }
}

TEST_F(SessionEndFixture, ARebuildOfTheSessionIsOneOperationThatASessionEndInItsPauseCancels)
{
    c->setSelectedNode(endNode("First"));
    runTask(c->toggleConnection());
    ASSERT_TRUE(c->isConnected());
    engine.visible = false;
    // Undisturbed: the engine goes down and up again, and the screen never said the connection dropped.
    EXPECT_TRUE(runTask(c->rebuildSession(endNode("First"), std::chrono::milliseconds(5))));
    clock.advanceMs(2000);
    spinFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(c->isConnected());
    EXPECT_EQ(engine.connects.size(), 2);
    EXPECT_EQ(engine.notifications, 0);

    // The session ends in the pause: the core is not started again after it.
    QCoro::Task<bool> rebuild = c->rebuildSession(endNode("First"), std::chrono::milliseconds(50));
    ASSERT_TRUE(waitUntil([&] { return !engine.sessionUp(); }));
    EXPECT_TRUE(runTask(c->endSession()));
    EXPECT_FALSE(runTask(std::move(rebuild)));
    EXPECT_EQ(engine.connects.size(), 2) << "the core started after the session's end";
    EXPECT_FALSE(engine.sessionUp());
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
        resetEngine();
        ASSERT_TRUE(runTask(engine.connect(endNode("Earlier"), RouteMode::rule)));  // left running by an earlier session
        engine.disconnectAnswer = row.stops;
        if (!row.stops)
            engine.tunnelUp = true;
        c = std::make_unique<ConnectionMixin>(engine);
        runTask(c->stopLeftover());
        EXPECT_EQ(engine.disconnects, 1);
        EXPECT_FALSE(c->isConnected()) << "shown as this session's connection";
        EXPECT_EQ(c->isFailed(), !row.stops);
        if (!row.stops)
            EXPECT_EQ(c->statusText(), c->labels().leftoverRunning);
        EXPECT_TRUE(engine.history.isEmpty()) << "a history entry under this session's node";
    }
}
