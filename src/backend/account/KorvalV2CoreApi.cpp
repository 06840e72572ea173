/*
 * Fetches the account through the panel and rewraps a backend refusal with its code kept, because
 * classifySessionFailure() recognises a refused session by that code. Parsing happens outside the
 * try, so its errors pass unchanged.
 */
#include "backend/account/KorvalV2CoreApi.h"

#include "backend/account/AccountErrors.h"
#include "backend/query/PanelApi.h"

KorvalV2CoreApi::KorvalV2CoreApi() : KorvalV2CoreApi(nullptr) {}

KorvalV2CoreApi::KorvalV2CoreApi(PanelApi* api) : m_api(api) {}

PanelApi& KorvalV2CoreApi::api() const { return m_api ? *m_api : PanelApi::instance(); }

QCoro::Task<UserInfo> KorvalV2CoreApi::fetchUserInfo()
{
    Json user;
    try {
        user = co_await api().userInfo();
    } catch (const EncryptedHttpException& e) {
        throw CoreApiException(e.message(), e.code());
    }
    co_return UserInfo::fromMap(user);
}
