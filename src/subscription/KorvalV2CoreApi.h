#pragma once

#include <memory>
#include <optional>

#include <QString>

#include <QCoroTask>

#include "backend/account/UserInfo.h"
#include "foundation/Json.h"
#include "subscription/SubscriptionInfo.h"

class PanelApi;

// The subscription side's client of the backend: the account reply ("user.info") and the subscription
// reply ("user.sub") combined into one SubscriptionInfo, and the raw subscription reply for the fetch.
class KorvalV2CoreApi {
public:
    KorvalV2CoreApi();                       // the process-wide panel client
    explicit KorvalV2CoreApi(PanelApi* panel);  // not owned; null = the process-wide one

    static std::unique_ptr<KorvalV2CoreApi> create();

    QCoro::Task<SharedJson> userSub();
    // "user.info" as the account record (UserInfo::fetch).
    QCoro::Task<UserInfo> fetchUserInfo();
    // Throws CoreApiException for a backend refusal of "user.info", FormatError for an account field of
    // the wrong type, and any other failure unchanged. A failing "user.sub" only leaves the two texts out.
    QCoro::Task<SubscriptionInfo> fetchSubscriptionInfo();

    // The account fields of a "user.info" object (throws FormatError for a wrong type).
    static SubscriptionInfo accountFields(const Json& account);
    static std::optional<QString> tesselConfigJson(const Json& value);
    static std::optional<QString> h2ProfilesJson(const Json& value);

private:
    PanelApi& panel();

    PanelApi* m_panel = nullptr;
};
