/*
 * Loads the list of user-added subscriptions from the encrypted store into memory. The store is
 * initialised before the first read, and each load replaces the whole list; the nodes kept by id
 * are not touched here.
 */
#include "subscription/UserSubscriptionService.h"

#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureStorage.h"
#include "foundation/ServiceSlot.h"

UserSubscriptionService::UserSubscriptionService() = default;
UserSubscriptionService::UserSubscriptionService(SecureStorage* storage) : m_storage(storage) {}

UserSubscriptionService& UserSubscriptionService::instance() { return ServiceSlot<UserSubscriptionService>::get(); }

SecureStorage& UserSubscriptionService::storage() { return m_storage ? *m_storage : SecureStorage::instance(); }

QCoro::Task<void> UserSubscriptionService::init()
{
    co_await storage().init();
    co_await loadSubscriptions();
}

QCoro::Task<void> UserSubscriptionService::loadSubscriptions()
{
    const std::optional<QString> stored = co_await storage().read(kStorageKey);
    // A missing key and an empty text both mean that no subscription is stored, so neither is
    // logged as a failure.
    if (!stored || stored->isEmpty()) {
        m_subscriptions.clear();
        co_return;
    }
    try {
        const std::optional<Json> value = json::parse(*stored);
        if (!value)
            throw FormatError("stored list is not JSON");
        if (!value->is_array())
            throw FormatError("stored list is not an array");
        // Elements are decoded into a local list, so a throw at the third of five leaves no
        // two-element list behind.
        QList<UserSubscription> list;
        for (const Json& element : *value)
            list.append(UserSubscription::fromJson(element));
        m_subscriptions = std::move(list);
    } catch (const std::exception& e) {
        // One bad element discards the list in memory only; the stored value stays for a later version.
        Log::console("UserSubscriptionService", "Failed to load subscriptions: " + errorText(e));
        m_subscriptions.clear();
    }
}
