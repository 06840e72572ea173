#include <memory>
#include <thread>

#include <QCoroTask>
#include <QTimer>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/AwaitLatch.h"
#include "foundation/SignalWait.h"

using namespace std::chrono_literals;

namespace {

QCoro::Task<bool> waitOn(AwaitLatch* latch, std::chrono::milliseconds limit)
{
    co_return co_await signalWithin(latch, &AwaitLatch::fired, limit);
}

}  // namespace

TEST(SignalWaitTest, AnswersWhetherTheSignalCameWithinTheLimit)
{
    AwaitLatch latch;
    QTimer::singleShot(10ms, &latch, &AwaitLatch::set);
    EXPECT_TRUE(runTask(waitOn(&latch, 5s)));

    AwaitLatch silent;
    EXPECT_FALSE(runTask(waitOn(&silent, 20ms)));
}

TEST(SignalWaitTest, ASenderAlreadyGoneAnswersAtOnce)
{
    EXPECT_FALSE(runTask(waitOn(nullptr, 5s)));
}

TEST(SignalWaitTest, ASignalEmittedFromAWorkerReachesTheWaiter)
{
    AwaitLatch latch;
    // The worker starts from the event loop, once the wait is listening: an emission before the wait begins
    // is not one it can see, however busy the machine.
    std::thread worker;
    QTimer::singleShot(0, &latch, [&] {
        worker = std::thread([&latch] {
            std::this_thread::sleep_for(10ms);
            latch.set();
        });
    });
    EXPECT_TRUE(runTask(waitOn(&latch, 5s)));
    if (worker.joinable())
        worker.join();
}

// The signal and the limit fall due in one pass of the event loop: the latch is set (its delivery queued),
// then the limit ends the wait and the waiting frame is gone before the queued delivery runs. That delivery
// must find nothing to touch; the sanitizer build reports it otherwise.
TEST(SignalWaitTest, ADeliveryQueuedWhenTheLimitEndsTheWaitTouchesNothing)
{
    for (int round = 0; round < 20; ++round) {
        auto latch = std::make_shared<AwaitLatch>();
        QTimer setter;
        setter.setSingleShot(true);
        QObject::connect(&setter, &QTimer::timeout, latch.get(), &AwaitLatch::set);
        setter.start(5ms);
        bool answered = false;
        bool fired = true;
        auto wait = [](std::shared_ptr<AwaitLatch> latch, bool* answered, bool* fired) -> QCoro::Task<void> {
            *fired = co_await signalWithin(latch.get(), &AwaitLatch::fired, 5ms);
            *answered = true;
        };
        auto task = wait(latch, &answered, &fired);
        // Both timers are due before the loop runs again, so one pass fires both.
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(waitUntil([&] { return answered; }, 5s));
        spinFor(20ms);
        EXPECT_TRUE(latch->isSet());
    }
}
