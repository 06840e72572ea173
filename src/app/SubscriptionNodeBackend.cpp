#include "app/SubscriptionNodeBackend.h"

#include "engine/LatencyTest.h"
#include "foundation/FreedMemory.h"
#include "subscription/SubscriptionService.h"

SubscriptionService& SubscriptionNodeBackend::subscription() const
{
    return m_subscription ? *m_subscription : SubscriptionService::instance();
}
LatencyTest& SubscriptionNodeBackend::latency() const { return m_latency ? *m_latency : LatencyTest::instance(); }

QCoro::Task<std::pair<std::optional<QList<ServerNode>>, bool>> SubscriptionNodeBackend::fastLoadNodes()
{
    std::pair<std::optional<QList<ServerNode>>, bool> loaded = co_await subscription().fastLoadNodes();
    co_return loaded;
}

QCoro::Task<QList<ServerNode>> SubscriptionNodeBackend::fetchNodes(bool force)
{
    QList<ServerNode> nodes = co_await subscription().fetchNodes(force);
    co_return nodes;
}

QCoro::Task<void> SubscriptionNodeBackend::clearCache() { co_await subscription().clearCache(); }

std::optional<subscriptionContent::ReadingOutcome> SubscriptionNodeBackend::takeOutcome()
{
    return subscription().takeOutcome();
}

QCoro::Task<void> SubscriptionNodeBackend::testBatch(QList<ServerNode> nodes,
                                                     std::function<void(const ServerNode&, int latencyMs)> progress)
{
    // The results go to the caller only: the list is read, never written, so no copy of it is made. What the
    // probes built for every node is freed by then, and its pages are given back.
    QCoro::Task<void> test = latency().reportBatch(nodes, std::move(progress));
    co_await std::move(test);
    freedMemory::releaseInWorkerAndGiveBack(std::move(nodes));
}
