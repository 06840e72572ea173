#include <gtest/gtest.h>

#include <memory>

#include <QStringList>

#include <QCoroSignal>
#include <QCoroTimer>

#include "app/QuitSequence.h"
#include "common/TestSupport.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Clock.h"
#include "foundation/DetachedTask.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Errors.h"

namespace {

class ScaledTime {
public:
    explicit ScaledTime(double factor) : m_previous(Timing::scale()) { Timing::setScale(factor); }
    ~ScaledTime() { Timing::setScale(m_previous); }

private:
    double m_previous;
};

// Records the steps in the order they ran; the disconnect answers what the case asks of it.
struct QuitRecorder {
    QStringList events;
    bool tunnelUp = true;
    enum class Disconnect { ends, fails, throws, hangs } disconnect = Disconnect::ends;
    AwaitLatch hung;       // a hung disconnect finishes only when the test lets it
    bool hungEnded = false;
    int busyPolls = 0;     // how many times the workers still answer busy
    bool workersNeverIdle = false;
    int unwindingPolls = 0;  // how many times the cancelled requests still answer busy
    bool requestsNeverEnd = false;
    bool tasksNeverEnd = false;  // a background coroutine that is never resumed

    static QCoro::Task<bool> runDisconnect(QuitRecorder* r)
    {
        r->events << "disconnect";
        if (r->disconnect == Disconnect::throws)
            throw GeneralError("the engine broke");
        if (r->disconnect == Disconnect::hangs) {
            if (!r->hung.isSet())
                co_await qCoro(&r->hung, &AwaitLatch::fired);
            r->hungEnded = true;
            co_return true;
        }
        co_return r->disconnect == Disconnect::ends;
    }
    static QCoro::Task<void> record(QuitRecorder* r, QString event)
    {
        r->events << event;
        co_return;
    }

    QuitSequence::Steps steps()
    {
        QuitSequence::Steps s;
        s.tunnelUp = [this] { return tunnelUp; };
        // A plain function's frame, not a capturing lambda's: the hung one outlives the steps that made it.
        s.disconnect = [this] { return runDisconnect(this); };
        s.clearOwnedProxy = [this] { return record(this, "clear proxy"); };
        s.restoreOwnedProxy = [this] { return record(this, "restore proxy"); };
        s.stopActivity = [this] { events << "stop"; };
        s.cancelRequests = [this] { events << "cancel"; };
        s.requestsEnded = [this] {
            if (requestsNeverEnd)
                return false;
            if (unwindingPolls > 0) {
                --unwindingPolls;
                return false;
            }
            return true;
        };
        s.workersIdle = [this] {
            if (workersNeverIdle)
                return false;
            if (busyPolls > 0) {
                --busyPolls;
                return false;
            }
            return true;
        };
        s.tasksEnded = [this] { return !tasksNeverEnd && DetachedTasks::running() == 0; };
        s.closeConnections = [this] { events << "close"; };
        s.deleteObjects = [this] { events << "delete"; };
        return s;
    }
};

}  // namespace

TEST(QuitSequence, EndsTheTunnelThenStopsCancelsRequestsWaitsForWorkersClosesAndOnlyThenDeletes)
{
    struct Case {
        QuitRecorder::Disconnect disconnect;
        QStringList expected;
    };
    const Case cases[] = {
        {QuitRecorder::Disconnect::ends, {"disconnect", "restore proxy", "stop", "cancel", "close", "delete"}},
        // A disconnect that fails must not leave the system proxy on a port nobody serves.
        {QuitRecorder::Disconnect::fails, {"disconnect", "clear proxy", "restore proxy", "stop", "cancel", "close", "delete"}},
        {QuitRecorder::Disconnect::throws, {"disconnect", "clear proxy", "restore proxy", "stop", "cancel", "close", "delete"}},
    };
    for (const Case& c : cases) {
        QuitRecorder recorder;
        recorder.disconnect = c.disconnect;
        recorder.busyPolls = 3;  // the workers finish a few turns later; nothing is deleted before
        recorder.unwindingPolls = 3;  // so do the cancelled requests
        QuitSequence::runToEnd(recorder.steps());
        EXPECT_EQ(recorder.events, c.expected) << int(c.disconnect);
        EXPECT_EQ(recorder.busyPolls, 0);
        EXPECT_EQ(recorder.unwindingPolls, 0);
    }
}

TEST(QuitSequence, WithoutATunnelNothingIsDisconnectedButTheOwnedProxyIsStillPutBack)
{
    // A crashed run's record, or one a failed session left, is the client's to put back whatever the tunnel.
    QuitRecorder recorder;
    recorder.tunnelUp = false;
    QuitSequence::runToEnd(recorder.steps());
    EXPECT_EQ(recorder.events, (QStringList{"restore proxy", "stop", "cancel", "close", "delete"}));
}

TEST(QuitSequence, AHungDisconnectWorkerOrRequestDoesNotKeepTheProcessFromEnding)
{
    ScaledTime fast(0.002);  // the limits become a few milliseconds
    QuitRecorder recorder;
    recorder.disconnect = QuitRecorder::Disconnect::hangs;
    recorder.workersNeverIdle = true;
    recorder.requestsNeverEnd = true;
    recorder.tasksNeverEnd = true;
    QuitSequence::runToEnd(recorder.steps());
    EXPECT_EQ(recorder.events, (QStringList{"disconnect", "clear proxy", "restore proxy", "stop", "cancel", "close", "delete"}));

    // The abandoned disconnect may still end later; its answer goes unread.
    recorder.hung.set();
    EXPECT_TRUE(waitUntil([&] { return recorder.hungEnded; }));
    EXPECT_EQ(recorder.events.size(), 7);
}

TEST(QuitSequence, ABackgroundCoroutineSuspendedAtQuitRunsToItsEndBeforeTheObjectsGo)
{
    // A start-up step still in its short wait when the user quits: left suspended, its frame and the
    // timer it waits on would outlive the process.
    QuitRecorder recorder;
    recorder.tunnelUp = false;
    DetachedTasks::start([](QuitRecorder* r) -> QCoro::Task<void> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        r->events << "step ended";
    }(&recorder), "QuitTest");
    QuitSequence::runToEnd(recorder.steps());
    EXPECT_EQ(recorder.events, (QStringList{"restore proxy", "stop", "cancel", "step ended", "close", "delete"}));
    EXPECT_EQ(DetachedTasks::running(), 0);
}

TEST(QuitSequence, ATaskStartedDetachedIsOneOfTheBackgroundTasksTheQuitWaitsFor)
{
    // A connection switch in its short settle when the user quits, started as the screens start theirs.
    QuitRecorder recorder;
    recorder.tunnelUp = false;
    startDetached([](QuitRecorder* r) -> QCoro::Task<void> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        r->events << "settled";
    }(&recorder));
    EXPECT_EQ(DetachedTasks::running(), 1);
    QuitSequence::runToEnd(recorder.steps());
    EXPECT_EQ(recorder.events, (QStringList{"restore proxy", "stop", "cancel", "settled", "close", "delete"}));
    EXPECT_EQ(DetachedTasks::running(), 0);
}
