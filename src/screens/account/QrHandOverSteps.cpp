/*
 * Binds the hand-over steps to the process-wide services and runs them strictly one after another.
 * The session ticket that comes from clearing the reply cache is carried past the later waits to
 * the write of the user map, which ties that write to the session begun here. The configuration is
 * refreshed last, once the new token and any user id are stored.
 */
#include "screens/account/QrHandOverSteps.h"

#include <optional>

#include "backend/account/DeviceManager.h"
#include "backend/provider/AirportService.h"
#include "backend/query/ApiConfig.h"
#include "backend/query/KeyManager.h"
#include "foundation/ApiMemoryCache.h"
#include "subscription/SubscriptionService.h"

namespace {

QString memberText(const Json& map, const char* key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return {};
    // Text is trimmed and a whole number is written out, so 42 gives "42"; other kinds of value,
    // such as a fraction or an object, give empty text.
    if (it->is_string())
        return json::qstr(it->get<std::string>()).trimmed();
    if (it->is_number_integer())
        return QString::number(it->get<qint64>());
    return {};
}

QCoro::Task<void> realClearAuthData() { co_await ApiConfig::instance().clearAuthData(); }
QCoro::Task<void> realClearSubscriptionCache() { co_await SubscriptionService::instance().clearCache(); }
QCoro::Task<void> realPrepareMasterKey() { co_await KeyManager::instance().getMasterKey(false); }
QCoro::Task<void> realSaveSessionToken(QString token)
{
    const std::optional<QString> value = token;
    co_await ApiConfig::instance().saveV2SessionToken(value);
}
QCoro::Task<void> realSaveUserId(QString userId) { co_await DeviceManager::instance().saveUserId(userId); }
QCoro::Task<void> realRefreshConfig() { co_await AirportService::instance().refreshConfig(); }

}  // namespace

QrHandOverSteps QrHandOverSteps::defaults()
{
    QrHandOverSteps s;
    s.clearAuthData = realClearAuthData;
    s.clearReplyCache = [] {
        ApiMemoryCache& cache = ApiMemoryCache::instance();
        // Cleared first and read second, with no wait between, so the ticket belongs to the
        // session that the clearing began.
        cache.clear();
        return cache.ticket();
    };
    s.clearSubscriptionCache = realClearSubscriptionCache;
    s.prepareMasterKey = realPrepareMasterKey;
    s.saveSessionToken = realSaveSessionToken;
    s.setUserMap = [](SessionScope::Ticket session, Json userInfo) { ApiMemoryCache::instance().setUserMap(session, userInfo); };
    s.saveUserId = realSaveUserId;
    s.refreshConfig = realRefreshConfig;
    return s;
}

QString QrHandOverSteps::userIdOf(const Json& userInfo)
{
    if (!userInfo.is_object())
        return {};
    // A uuid that is present and not null settles the answer; the email is read only when it is
    // missing or null.
    if (userInfo.contains("uuid") && !userInfo["uuid"].is_null())
        return memberText(userInfo, "uuid");
    return memberText(userInfo, "email");
}

QCoro::Task<void> QrHandOverSteps::run(QString token, Json userInfo) const
{
    co_await clearAuthData();
    const SessionScope::Ticket session = clearReplyCache();
    co_await clearSubscriptionCache();
    co_await prepareMasterKey();
    co_await saveSessionToken(token);
    // Without a user map the token is still adopted and the configuration refreshed; only the
    // user's own data is skipped.
    if (userInfo.is_object() && !userInfo.empty()) {
        setUserMap(session, userInfo);
        const QString userId = userIdOf(userInfo);
        if (!userId.isEmpty())
            co_await saveUserId(userId);
    }
    co_await refreshConfig();
}
