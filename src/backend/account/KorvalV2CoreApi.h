#pragma once

#include <QCoroTask>

#include "backend/account/UserInfo.h"

class PanelApi;

// The account reads that the authentication gate and the shell share, on top of the panel's actions.
class KorvalV2CoreApi {
public:
    KorvalV2CoreApi();                         // the shared PanelApi
    explicit KorvalV2CoreApi(PanelApi* api);   // tests; not owned

    // "user.info" as a UserInfo. A backend refusal becomes CoreApiException with its message; a mistyped
    // member is a FormatError; transport failures pass unchanged.
    QCoro::Task<UserInfo> fetchUserInfo();

private:
    PanelApi& api() const;
    PanelApi* m_api = nullptr;
};
