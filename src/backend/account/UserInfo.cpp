/*
 * Reads the account from the panel and turns the JSON reply into a UserInfo. fetch awaits the
 * reply and translates only the backend's refusal; fromMap then checks the member types before it
 * fills in any field, so a bad reply never yields a half-built account.
 */
#include "backend/account/UserInfo.h"

#include "backend/account/CoreApiException.h"
#include "backend/query/PanelApi.h"
#include "foundation/Errors.h"

UserInfo UserInfo::fromMap(const Json& user)
{
    if (!user.is_object())
        throw FormatError(QStringLiteral("user.info reply is not an object"));
    // Every typed member is checked, also those a first-present rule would not reach.
    const auto email = json::textMember(user, "email", "user.info");
    const auto total = json::integerMember(user, "total", "user.info");
    const auto transferEnable = json::integerMember(user, "transfer_enable", "user.info");
    const auto expires = json::integerMember(user, "expires", "user.info");
    const auto expiredAt = json::integerMember(user, "expired_at", "user.info");
    const auto balance = json::integerMember(user, "balance", "user.info");
    const auto planId = json::integerMember(user, "plan_id", "user.info");
    // The value is not kept; the call is made for its type check alone.
    json::textMember(user, "avatar_url", "user.info");

    UserInfo info;
    info.email = email.value_or(QString());
    // Presence decides, not size: total 0 with transfer_enable 500 gives 0, and 500 counts only
    // when total has no value.
    info.totalTraffic = total ? *total : transferEnable.value_or(0);
    info.expiry = expires ? *expires : expiredAt.value_or(0);
    info.balance = balance.value_or(0);
    info.planId = planId.value_or(0);
    // Any type is accepted here: the number 42 becomes the text "42", while an absent or null
    // member leaves uuid unset.
    if (const auto uuid = user.find("uuid"); uuid != user.end() && !uuid->is_null())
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
