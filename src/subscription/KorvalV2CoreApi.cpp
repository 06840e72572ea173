/*
 * Fetches the backend's account reply and subscription reply and merges them into one
 * SubscriptionInfo. The account reply is required, so its failure ends the fetch. The subscription
 * reply is optional: its failure is logged and costs only the texts not yet read. Field readers
 * accept several spellings per value and pass over null ones.
 */
#include "subscription/KorvalV2CoreApi.h"

#include "backend/query/PanelApi.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "subscription/CoreApiException.h"

namespace {

// The first of the keys whose value is not null; nullptr when none is.
const Json* firstPresent(const Json& object, std::initializer_list<const char*> keys)
{
    // The order of the keys decides, not the order of the object's members.
    for (const char* key : keys) {
        const auto it = object.find(key);
        // Null counts as absent: {"expires": null, "expired_at": 5} gives 5, while "expires": 0 is
        // a value and ends the search.
        if (it != object.end() && !it->is_null())
            return &*it;
    }
    return nullptr;
}

// The first present of the keys, strictly typed; name is what an error calls it.
qint64 integerField(const Json& object, std::initializer_list<const char*> keys, const char* name)
{
    // A missing field reads as 0, so the caller cannot tell it from a stored 0.
    return json::integerValue(firstPresent(object, keys), name).value_or(0);
}

std::optional<QString> textField(const Json& object, std::initializer_list<const char*> keys, const char* name)
{
    return json::textValue(firstPresent(object, keys), name);
}

// A value that cannot be written as text becomes none, so an optional field does not fail the
// whole fetch.
std::optional<QString> encoded(const Json& value)
{
    try {
        return json::toText(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

KorvalV2CoreApi::KorvalV2CoreApi() = default;
KorvalV2CoreApi::KorvalV2CoreApi(PanelApi* panel) : m_panel(panel) {}

std::unique_ptr<KorvalV2CoreApi> KorvalV2CoreApi::create() { return std::make_unique<KorvalV2CoreApi>(); }

// Looked up at each call, so a default-constructed object touches the process-wide client only
// when a request is made.
PanelApi& KorvalV2CoreApi::panel() { return m_panel ? *m_panel : PanelApi::instance(); }

QCoro::Task<UserInfo> KorvalV2CoreApi::fetchUserInfo() { co_return co_await UserInfo::fetch(panel()); }

QCoro::Task<SharedJson> KorvalV2CoreApi::userSub() { co_return co_await panel().userSub(); }

SubscriptionInfo KorvalV2CoreApi::accountFields(const Json& account)
{
    SubscriptionInfo info;
    // A reply that is no object leaves the fields at their defaults instead of throwing.
    if (!account.is_object())
        return info;
    info.planId = integerField(account, {"plan_id"}, "plan_id");
    info.expiredAt = integerField(account, {"expires", "expired_at"}, "expired_at");
    info.upload = integerField(account, {"upload", "u"}, "upload");
    info.download = integerField(account, {"download", "d"}, "download");
    info.total = integerField(account, {"total", "transfer_enable"}, "total");
    info.email = textField(account, {"email"}, "email").value_or(QString());
    info.planName = textField(account, {"plan", "plan_name"}, "plan_name");
    return info;
}

QCoro::Task<SubscriptionInfo> KorvalV2CoreApi::fetchSubscriptionInfo()
{
    Json account;
    try {
        // Only this exception type is translated; others pass through to the caller.
        account = co_await panel().userInfo();
    } catch (const EncryptedHttpException& e) {
        throw CoreApiException(e.message(), e.code());
    }

    std::optional<QString> tessel;
    std::optional<QString> h2;
    try {
        // Holding `shared` keeps the reply alive while `sub` refers into it.
        const SharedJson shared = co_await userSub();
        const Json& sub = *shared;
        if (sub.is_object()) {
            if (const Json* value = firstPresent(sub, {"tessel", "tessel_config", "tessel_config_json"}))
                tessel = tesselConfigJson(*value);
            if (const Json* value = firstPresent(sub, {"h2_profiles", "h2Profiles"}))
                h2 = h2ProfilesJson(*value);
        }
    } catch (const std::exception& e) {
        Log::console("KorvalV2CoreApi", "Optional subscription metadata fetch failed: " + errorText(e));
    }

    // Account fields are read after both requests, so a wrongly typed one is reported only once
    // the second request has ended.
    SubscriptionInfo info = accountFields(account);
    info.tesselConfigJson = tessel;
    info.h2ProfilesJson = h2;
    co_return info;
}

std::optional<QString> KorvalV2CoreApi::tesselConfigJson(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_string()) {
        const QString text = json::qstr(value.get<std::string>()).trimmed();
        return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    }
    return encoded(value);
}

std::optional<QString> KorvalV2CoreApi::h2ProfilesJson(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_string()) {
        const QString text = json::qstr(value.get<std::string>()).trimmed();
        // Unlike tesselConfigJson, which keeps "{}" as text, an empty map counts as no profiles,
        // written as text here or as an object below.
        if (text.isEmpty() || text == QLatin1String("{}"))
            return std::nullopt;
        return text;
    }
    if (value.is_object() && value.empty())
        return std::nullopt;
    return encoded(value);
}
