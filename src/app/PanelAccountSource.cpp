/*
 * Fetches the panel's records and copies the fields the account display uses into its own types.
 * Fetching the subscription also stores the whole record in the memory cache, under a ticket taken
 * before the request, so the order of those two steps must stay. Exceptions pass to the awaiting
 * caller, and a failed fetch leaves the cache untouched.
 */
#include "app/PanelAccountSource.h"

#include "backend/query/PanelApi.h"
#include "foundation/ApiMemoryCache.h"
#include "subscription/KorvalV2CoreApi.h"

PanelApi& PanelAccountSource::panel() const { return m_panel ? *m_panel : PanelApi::instance(); }

QCoro::Task<AccountSubscription> PanelAccountSource::fetchSubscription()
{
    KorvalV2CoreApi api(&panel());
    ApiMemoryCache& cache = ApiMemoryCache::instance();
    // A record of an account that signed out meanwhile (its Tessel and h2 texts among it) is not kept.
    const ApiMemoryCache::Ticket session = cache.ticket();
    const SubscriptionInfo info = co_await api.fetchSubscriptionInfo();
    cache.setUserInfo(session, info);
    AccountSubscription sub;
    sub.planId = info.planId;
    sub.expiresAt = info.expiredAt;
    sub.uploadBytes = info.upload;
    sub.downloadBytes = info.download;
    sub.totalBytes = info.total;
    sub.planName = info.planName;
    co_return sub;
}

QCoro::Task<AccountUser> PanelAccountSource::fetchUser()
{
    KorvalV2CoreApi api(&panel());
    const UserInfo info = co_await api.fetchUserInfo();
    AccountUser user;
    user.email = info.email;
    // The balance is copied without scaling: 1250 stays 1250.
    user.balanceCents = info.balance;
    co_return user;
}

QCoro::Task<QList<Json>> PanelAccountSource::fetchPlanItems()
{
    QList<Json> items = co_await panel().fetchPlanList();
    co_return items;
}
