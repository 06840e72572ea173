#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/AsyncLock.h"

namespace {

// An action that notes its start, waits for the event loop a while, and notes its end.
QCoro::Task<void> holdFor(std::vector<QString>& order, QString name, int ms)
{
    order.push_back(name + ">");
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
    order.push_back("<" + name);
}

}  // namespace

// Callers take the lock in the order they asked for it, however long each holds it; nobody runs inside
// another's turn.
TEST(AsyncLockTest, CallersTakeTheLockInTheOrderTheyAskedAndOneAtATime)
{
    AsyncLock lock;
    std::vector<QString> order;
    std::vector<QCoro::Task<void>> tasks;
    const std::vector<std::pair<QString, int>> callers = {{"a", 30}, {"b", 1}, {"c", 20}, {"d", 0}, {"e", 5}};
    for (const auto& [name, ms] : callers)
        tasks.push_back(lock.synchronized([&order, name = name, ms = ms] { return holdFor(order, name, ms); }));
    for (auto& task : tasks)
        runTask(std::move(task));
    EXPECT_EQ(order, (std::vector<QString>{"a>", "<a", "b>", "<b", "c>", "<c", "d>", "<d", "e>", "<e"}));
    EXPECT_FALSE(lock.isHeld());
}

// A failing action releases the lock, and the turns behind it come in order.
TEST(AsyncLockTest, AFailingActionPassesTheLockToTheNextInLine)
{
    AsyncLock lock;
    std::vector<QString> order;
    auto failing = lock.synchronized([&order]() -> QCoro::Task<int> {
        co_await holdFor(order, "fails", 10);
        throw std::runtime_error("no");
    });
    auto second = lock.synchronized([&order] { return holdFor(order, "second", 0); });
    auto third = lock.synchronized([&order] { return holdFor(order, "third", 0); });
    EXPECT_THROW(runTask(std::move(failing)), std::runtime_error);
    runTask(std::move(third));
    runTask(std::move(second));
    EXPECT_EQ(order, (std::vector<QString>{"fails>", "<fails", "second>", "<second", "third>", "<third"}));
    EXPECT_FALSE(lock.isHeld());
}
