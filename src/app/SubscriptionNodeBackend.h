#pragma once

#include "shell/window/NodeListController.h"

class LatencyTest;
class SubscriptionService;

// The node list's backend over the subscription service (cache first, forced fetch, cache clear) and the
// engine's latency test.
class SubscriptionNodeBackend : public NodeListBackend {
public:
    // Each null: the process-wide one.
    explicit SubscriptionNodeBackend(SubscriptionService* subscription = nullptr, LatencyTest* latency = nullptr)
        : m_subscription(subscription), m_latency(latency)
    {
    }

    QCoro::Task<std::pair<std::optional<QList<ServerNode>>, bool>> fastLoadNodes() override;
    QCoro::Task<QList<ServerNode>> fetchNodes(bool force) override;
    QCoro::Task<void> clearCache() override;
    std::optional<subscriptionContent::ReadingOutcome> takeOutcome() override;
    QCoro::Task<void> testBatch(QList<ServerNode> nodes,
                                std::function<void(const ServerNode&, int latencyMs)> progress) override;

private:
    SubscriptionService& subscription() const;
    LatencyTest& latency() const;

    SubscriptionService* m_subscription;
    LatencyTest* m_latency;
};
