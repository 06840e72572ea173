#include "backend/account/UserInfo.h"

#include "backend/account/CoreApiException.h"
#include "backend/query/PanelApi.h"
#include "foundation/Errors.h"

namespace {

const Json* present(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<qint64> typedInt(const Json& object, const char* key)
{
    const Json* value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_number_integer())
        throw FormatError(QStringLiteral("user.info '%1' must be an integer").arg(key));
    return value->get<qint64>();
}

std::optional<QString> typedText(const Json& object, const char* key)
{
    const Json* value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        throw FormatError(QStringLiteral("user.info '%1' must be text").arg(key));
    return json::qstr(value->get<std::string>());
}

}  // namespace

UserInfo UserInfo::fromMap(const Json& user)
{
    if (!user.is_object())
        throw FormatError(QStringLiteral("user.info reply is not an object"));
    // Every typed member is checked, also those a first-present rule would not reach.
    const auto email = typedText(user, "email");
    const auto total = typedInt(user, "total");
    const auto transferEnable = typedInt(user, "transfer_enable");
    const auto expires = typedInt(user, "expires");
    const auto expiredAt = typedInt(user, "expired_at");
    const auto balance = typedInt(user, "balance");
    const auto planId = typedInt(user, "plan_id");
    typedText(user, "avatar_url");

    UserInfo info;
    info.email = email.value_or(QString());
    info.totalTraffic = total ? *total : transferEnable.value_or(0);
    info.expiry = expires ? *expires : expiredAt.value_or(0);
    info.balance = balance.value_or(0);
    info.planId = planId.value_or(0);
    if (const Json* uuid = present(user, "uuid"))
        info.uuid = uuid->is_string() ? json::qstr(uuid->get<std::string>()) : json::qstr(uuid->dump());
    return info;
}

QCoro::Task<UserInfo> UserInfo::fetch(PanelApi& api)
{
    Json user;
    try {
        user = co_await api.userInfo();
    } catch (const EncryptedHttpException& e) {
        throw CoreApiException(e.message(), e.code());
    }
    co_return fromMap(user);
}
