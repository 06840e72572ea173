#pragma once

#include <memory>

#include <QCoroSignal>
#include <QCoroTask>

#include "foundation/AwaitLatch.h"

// A step the test lets finish when it wants; unreleased it never finishes.
struct Gate {
    std::shared_ptr<AwaitLatch> latch = std::make_shared<AwaitLatch>();
    void open() { latch->set(); }
    bool isOpen() const { return latch->isSet(); }
};

inline QCoro::Task<void> passWhenOpen(std::shared_ptr<AwaitLatch> latch)
{
    if (!latch->isSet())
        co_await qCoro(latch.get(), &AwaitLatch::fired);
}
