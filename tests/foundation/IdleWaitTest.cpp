#include <ctime>

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/DetachedTasks.h"

using namespace std::chrono_literals;

namespace {

// Processor time this thread has used, in milliseconds.
double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1.0e6;
}

// A wait that only sleeps uses a sliver of the time it lasts; one that spins uses all of the processor it is
// given. A quarter leaves room for a slow, instrumented build without letting a spin through on a quiet core.
constexpr double kIdleShare = 0.25;

}  // namespace

TEST(IdleWait, AWaitForALateConditionSleepsUntilItHolds)
{
    bool done = false;
    QTimer::singleShot(400ms, [&done] { done = true; });
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = threadCpuMs();
    EXPECT_TRUE(waitUntil([&] { return done; }, 30s));
    const double cpu = threadCpuMs() - cpuBefore;
    EXPECT_GE(wall.elapsed(), 390);
    EXPECT_LT(cpu, kIdleShare * double(wall.elapsed())) << cpu << " ms of processor in " << wall.elapsed() << " ms";
}

TEST(IdleWait, AWaitThatRunsOutAnswersFalseAfterItsLimitAndSleepsMeanwhile)
{
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = threadCpuMs();
    EXPECT_FALSE(waitUntil([] { return false; }, 400ms));
    const double cpu = threadCpuMs() - cpuBefore;
    EXPECT_GE(wall.elapsed(), 400);
    EXPECT_LT(cpu, kIdleShare * double(wall.elapsed())) << cpu << " ms of processor in " << wall.elapsed() << " ms";
}

TEST(IdleWait, LettingTheLoopRunForAWhileRunsItsTimersAndSleepsBetween)
{
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(20ms);
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = threadCpuMs();
    spinFor(400ms);
    const double cpu = threadCpuMs() - cpuBefore;
    EXPECT_GE(wall.elapsed(), 400);
    EXPECT_GE(ticks, 5);
    EXPECT_LT(cpu, kIdleShare * double(wall.elapsed())) << cpu << " ms of processor in " << wall.elapsed() << " ms";
}

TEST(IdleWait, DrainingSleepsUntilTheLastDetachedTaskEnds)
{
    bool finished = false;
    auto late = [](bool* finished) -> QCoro::Task<void> {
        co_await QCoro::sleepFor(400ms);
        *finished = true;
    };
    DetachedTasks::start(late(&finished), "IdleWaitTest");
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = threadCpuMs();
    EXPECT_TRUE(DetachedTasks::drain(30s));
    const double cpu = threadCpuMs() - cpuBefore;
    EXPECT_TRUE(finished);
    EXPECT_EQ(DetachedTasks::running(), 0);
    EXPECT_LT(cpu, kIdleShare * double(wall.elapsed())) << cpu << " ms of processor in " << wall.elapsed() << " ms";
}
