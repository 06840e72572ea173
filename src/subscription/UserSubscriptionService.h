#pragma once

#include <map>

#include <QList>
#include <QString>

#include <QCoroTask>

#include "subscription/ServerNode.h"
#include "subscription/UserSubscription.h"

class SecureStorage;

// The subscriptions the user added by URL: the list kept as JSON in the encrypted store under
// "user_subscriptions", and the nodes of each by its id. Process-wide; created empty.
class UserSubscriptionService {
public:
    UserSubscriptionService();
    explicit UserSubscriptionService(SecureStorage* storage);  // not owned; null = the process-wide one

    static UserSubscriptionService& instance();

    static constexpr const char* kStorageKey = "user_subscriptions";

    // Throws when the store cannot be initialised or read; a stored list that does not decode gives an
    // empty list and one console line.
    QCoro::Task<void> init();
    QCoro::Task<void> loadSubscriptions();

    const QList<UserSubscription>& subscriptions() const { return m_subscriptions; }
    const std::map<QString, QList<ServerNode>>& nodesById() const { return m_nodes; }

private:
    SecureStorage& storage();

    SecureStorage* m_storage = nullptr;
    QList<UserSubscription> m_subscriptions;
    std::map<QString, QList<ServerNode>> m_nodes;
};
