// The connection control's fake engine held to the real one: one script of connects, switches, failures and
// disconnects runs against the fake and against the real engine over the stand-in core, and both must report
// the same connected-state events, in the same order, around the same answers.
#include <gtest/gtest.h>

#include <functional>

#include <QElapsedTimer>

#include "app/EngineConnectionBackend.h"
#include "engine/RustCoreFixture.h"
#include "shell/window/FakeConnectionEngine.h"

namespace {

enum class Call { connect, disconnect };

struct Step {
    Call call;
    const char* node;  // for a connect
    RouteMode mode;
    const char* trace;  // the events while the call ran, then its answer
};

// "Broken" is a node whose outbound cannot be built.
const Step kScript[] = {
    {Call::connect, "A", RouteMode::rule, "up true"},
    {Call::connect, "B", RouteMode::rule, "up true"},             // switched in place
    {Call::connect, "B", RouteMode::rule, "true"},                // the node already running
    {Call::connect, "B", RouteMode::global, "down up true"},      // rebuilt in the other route mode
    {Call::connect, "Broken", RouteMode::global, "down false"},   // a failed switch leaves nothing up
    {Call::connect, "Broken", RouteMode::rule, "false"},          // a failed connect reports nothing
    {Call::connect, "A", RouteMode::global, "up true"},
    {Call::disconnect, "", RouteMode::rule, "down true"},
    {Call::disconnect, "", RouteMode::rule, "down true"},         // nothing ran
};

ServerNode scriptNode(const QString& name)
{
    ServerNode node;
    node.name = name;
    node.protocol = QStringLiteral("trojan");
    node.address = QStringLiteral("127.0.0.1");
    node.port = name == QLatin1String("B") ? 8443 : 443;
    node.credential = name + QStringLiteral("-password");
    node.options = Json::object();
    if (name == QLatin1String("Broken"))
        node.options.edit()["sni"] = 7;  // a number where the builder takes a text
    return node;
}

// Runs the script; each step's events and answer as one line.
QStringList runScript(ConnectionBackend& engine, QStringList& events)
{
    QStringList traces;
    for (const Step& step : kScript) {
        events.clear();
        bool answer = false;
        if (step.call == Call::connect)
            answer = runTask(engine.connect(scriptNode(QString::fromUtf8(step.node)), step.mode));
        else
            answer = runTask(engine.disconnect());
        events << (answer ? QStringLiteral("true") : QStringLiteral("false"));
        traces << events.join(QLatin1Char(' '));
    }
    return traces;
}

QStringList expectedTraces()
{
    QStringList out;
    for (const Step& step : kScript)
        out << QString::fromUtf8(step.trace);
    return out;
}

class EngineContractTest : public RustCoreFixture {
protected:
    EngineContractTest() : RustCoreFixture(0.05) {}
};

}  // namespace

TEST_F(EngineContractTest, TheFakeAndTheRealEngineReportTheSameEventsInTheSameOrder)
{
    QStringList realEvents;
    const QMetaObject::Connection listening = QObject::connect(
        m_service.get(), &RustCore::connectionBroadcast, m_service.get(),
        [&](bool up) { realEvents << (up ? QStringLiteral("up") : QStringLiteral("down")); });
    EngineConnectionBackend real({}, m_service.get());
    const QStringList realTraces = runScript(real, realEvents);
    QObject::disconnect(listening);

    QStringList fakeEvents;
    FakeConnectionEngine fake;
    fake.refusedNodes = {QStringLiteral("Broken")};
    fake.report = [&](bool up) { fakeEvents << (up ? QStringLiteral("up") : QStringLiteral("down")); };
    const QStringList fakeTraces = runScript(fake, fakeEvents);

    const QStringList expected = expectedTraces();
    for (int i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(realTraces.value(i), expected[i]) << "the real engine";
        EXPECT_EQ(fakeTraces.value(i), expected[i]) << "the fake";
    }
}

// A session the core ends on its own and that cannot be started again, nobody having asked: the engine says
// the tunnel is down when its first restart tears the dead session down, and again when it gives up.
TEST_F(EngineContractTest, ASessionTheCoreEndsOnItsOwnIsReportedDownAtTheRestartAndAtTheGiveUp)
{
    QStringList realEvents;
    const QMetaObject::Connection listening = QObject::connect(
        m_service.get(), &RustCore::connectionBroadcast, m_service.get(),
        [&](bool up) { realEvents << (up ? QStringLiteral("up") : QStringLiteral("down")); });
    EngineConnectionBackend real({}, m_service.get());
    ASSERT_TRUE(runTask(real.connect(scriptNode(QStringLiteral("A")), RouteMode::rule)));
    realEvents.clear();
    setFault("BEGIN_FAIL", "5:engine refuses to start");
    rawCoreEnd();
    const bool gaveUp = waitUntil([&] { return logged("Max recovery attempts reached, giving up") && !m_service->recoveryInProgress(); },
                                  std::chrono::seconds(20));
    QObject::disconnect(listening);
    ASSERT_TRUE(gaveUp);

    QStringList fakeEvents;
    FakeConnectionEngine fake;
    fake.report = [&](bool up) { fakeEvents << (up ? QStringLiteral("up") : QStringLiteral("down")); };
    ASSERT_TRUE(runTask(fake.connect(scriptNode(QStringLiteral("A")), RouteMode::rule)));
    fakeEvents.clear();
    fake.endOnItsOwn();

    const QStringList expected{QStringLiteral("down"), QStringLiteral("down")};
    EXPECT_EQ(realEvents, expected) << "the real engine";
    EXPECT_EQ(fakeEvents, expected) << "the fake";
    EXPECT_FALSE(fake.sessionUp());
}

namespace {

QCoro::Task<void> connectInto(ConnectionBackend* engine, QStringList* events)
{
    const bool connected = co_await engine->connect(scriptNode(QStringLiteral("A")), RouteMode::rule);
    *events << (connected ? QStringLiteral("connect true") : QStringLiteral("connect false"));
}

// A connect whose core never answers, cut short by a disconnect: the events and answers of both, in order.
QStringList cutShort(ConnectionBackend& engine, QStringList& events, const std::function<bool()>& waitingForHealth)
{
    events.clear();
    QCoro::Task<void> connecting = connectInto(&engine, &events);
    EXPECT_TRUE(waitUntil(waitingForHealth, std::chrono::seconds(10)));
    const bool ended = runTask(engine.disconnect());
    events << (ended ? QStringLiteral("disconnect true") : QStringLiteral("disconnect false"));
    runTask(std::move(connecting));
    return events;
}

}  // namespace

// A session's end during a connect whose core has started but not yet answered: the connect gives up at once
// and fails without a report, then the disconnect reports the tunnel down and answers.
TEST_F(EngineContractTest, AConnectWaitingForItsCoresHealthGivesUpForADisconnect)
{
    Timing::setScale(1.0);  // the whole health wait is far longer than the test takes to ask for the disconnect
    setFault("NO_LISTEN", "1");
    QStringList realEvents;
    const QMetaObject::Connection listening = QObject::connect(
        m_service.get(), &RustCore::connectionBroadcast, m_service.get(),
        [&](bool up) { realEvents << (up ? QStringLiteral("up") : QStringLiteral("down")); });
    EngineConnectionBackend real({}, m_service.get());
    QElapsedTimer watch;
    watch.start();
    // The core has started, and the engine asks it for its health (and reads its status) until it answers.
    const QStringList realTrace = cutShort(real, realEvents, [&] { return logged("Runtime contract: source=desktop-runtime-status"); });
    const qint64 realMs = watch.elapsed();
    QObject::disconnect(listening);

    QStringList fakeEvents;
    FakeConnectionEngine fake;
    fake.connectsWaitForHealth = true;
    fake.report = [&](bool up) { fakeEvents << (up ? QStringLiteral("up") : QStringLiteral("down")); };
    const QStringList fakeTrace = cutShort(fake, fakeEvents, [] { return true; });

    const QString expected = QStringLiteral("connect false, down, disconnect true");
    EXPECT_EQ(realTrace.join(QStringLiteral(", ")), expected) << "the real engine";
    EXPECT_EQ(fakeTrace.join(QStringLiteral(", ")), expected) << "the fake";
    EXPECT_LT(realMs, qint64(RustCore::kHealthBudget.count() / 2)) << "the connect waited out its core's health";
}
