/*
 * Parses a link, checks its kind and airport, and only then calls the backend, so a refused link
 * causes no request. The token login also hands its token to the key manager for the length of the
 * attempt and refreshes the airport configuration before reporting success. Backend errors leave
 * both operations as QuickLoginException; other failures keep their type.
 */
#include "backend/account/QuickLoginService.h"

#include "backend/account/AccountErrors.h"
#include "backend/provider/AirportService.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/KeyManager.h"
#include "backend/query/PanelApi.h"
#include "foundation/Errors.h"

namespace {
const QString kInvalidLink = QString::fromUtf8("无效的链接");
}  // namespace

QuickLoginService::QuickLoginService() : QuickLoginService(Services{}) {}

QuickLoginService::QuickLoginService(Services services)
    : m_services(services), m_editionAirportId(ProviderBuildSettings::builtInAirportId().trimmed())
{
    // The callbacks capture the pointer and not this, and pick the process-wide PanelApi when
    // called if it is null. A PanelApi passed in must therefore outlive them.
    PanelApi* api = services.api;
    m_tokenLoginCall = [api](QString token, QString airportId) {
        return (api ? *api : PanelApi::instance()).tokenLogin(std::move(token), std::move(airportId));
    };
    m_confirmDesktopCall = [api](QString sid, QString airportId) {
        return (api ? *api : PanelApi::instance()).confirmDesktopLogin(std::move(sid), std::move(airportId));
    };
}

KeyManager& QuickLoginService::keys() const { return m_services.keys ? *m_services.keys : KeyManager::instance(); }
AirportService& QuickLoginService::airport() const
{
    return m_services.airport ? *m_services.airport : AirportService::instance();
}

// Known codes get a fixed text and others keep the backend's message; the code is kept in each
// case, so callers can still tell them apart.
QuickLoginException QuickLoginService::mapBackendError(const EncryptedHttpException& error)
{
    switch (error.code()) {
    case 2001: return QuickLoginException(QString::fromUtf8("QR 码已过期，请重新获取"), 2001);
    case 4001: return QuickLoginException(kInvalidLink, 4001);
    case 4003: return QuickLoginException(QString::fromUtf8("服务暂不可用"), 4003);
    default: return QuickLoginException(error.message(), error.code());
    }
}

QuickLoginResult QuickLoginService::resultOf(const Json& userMap) const
{
    // A reply that is no object, or has no text under "email", gives an empty email and not a
    // failed login.
    QuickLoginResult result;
    if (userMap.is_object()) {
        if (const auto it = userMap.find("email"); it != userMap.end() && it->is_string())
            result.email = json::qstr(it->get<std::string>());
    }
    return result;
}

QCoro::Task<QuickLoginResult> QuickLoginService::tokenLogin(QString linkText)
{
    const QuickLoginLink link = QuickLoginLink::parse(linkText);
    if (link.kind != QuickLoginKind::tokenLogin)
        throw QuickLoginException(kInvalidLink);
    // Applies only while locked and with a known edition: an empty edition id turns this check
    // off, and the link then has to match just the current airport. With edition "a", a link for
    // "b" is refused here even if "b" is current.
    if (m_editionLocked && !m_editionAirportId.isEmpty() && link.airport != m_editionAirportId)
        throw QuickLoginException(QString::fromUtf8("二维码不属于当前机场版本，请使用对应机场客户端"));
    if (link.airport != airport().currentAirportId())
        throw QuickLoginException(QString::fromUtf8("当前客户端不支持跨机场登录，请使用对应机场客户端"));

    // The pending QR token rides along with a key exchange that happens meanwhile; it must never outlive
    // this attempt, whatever its outcome.
    std::exception_ptr failure;
    QuickLoginResult result;
    // Set after all the checks, so their exceptions can't leave a token behind. From here on, each
    // exit has to pass clearQrToken().
    keys().setQrToken(link.token);
    try {
        const Json userMap = co_await m_tokenLoginCall(link.token, link.airport);
        // Part of the attempt: if the refresh throws, the whole login is reported as failed
        // although the backend accepted the token.
        if (m_refreshAirport)
            co_await m_refreshAirport();
        else
            co_await airport().refreshConfig();
        result = resultOf(userMap);
    } catch (const EncryptedHttpException& e) {
        // Stored and not thrown here, so that success and failure both reach the clearing below
        // before the error goes to the caller.
        failure = std::make_exception_ptr(mapBackendError(e));
    } catch (...) {
        failure = std::current_exception();
    }
    keys().clearQrToken();
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<void> QuickLoginService::confirmDesktop(QString linkText)
{
    const QuickLoginLink link = QuickLoginLink::parse(linkText);
    if (link.kind != QuickLoginKind::desktopConfirm)
        throw QuickLoginException(kInvalidLink);
    // Compares with the current airport alone; the edition lock plays no part in a confirmation.
    if (link.airport != airport().currentAirportId())
        throw QuickLoginException(QString::fromUtf8("当前登录机场与二维码不匹配"));
    try {
        co_await m_confirmDesktopCall(link.sid, link.airport);
    } catch (const EncryptedHttpException& e) {
        // Only backend errors are translated; anything else the call throws reaches the caller as
        // it is.
        throw mapBackendError(e);
    }
}
