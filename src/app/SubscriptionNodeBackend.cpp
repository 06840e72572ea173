#include "app/SubscriptionNodeBackend.h"

#include "engine/LatencyTest.h"
#include "foundation/Worker.h"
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
    // The batch writes into this frame's copy, which lives until the test ends and is then freed on a worker.
    co_await latency().testBatch(nodes, std::move(progress));
    releaseInWorker(std::move(nodes));
}
