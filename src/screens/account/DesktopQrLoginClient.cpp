/*
 * Opens a desktop QR login session and, once per call, asks how it stands. createSession() gathers
 * airport, device and address, posts them and returns a session, which the caller hands back to
 * pollStatus() for each question. Both take the same road: request, status check,
 * unwrapEnvelope(), then mapTransportError() for whatever failed on the way. The reply's fields
 * are read after that step, so an error about a wrongly typed field reaches the caller unmapped.
 * The client keeps no session itself, only its HTTP pointer and its providers.
 */
#include "screens/account/DesktopQrLoginClient.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/account/DeviceManager.h"
#include "backend/http/RhttpClient.h"
#include "backend/provider/MiddlewareManager.h"

namespace {
using Reason = DesktopQrLoginException::Reason;

// A member that must be text when present, trimmed; absent is empty.
QString trimmedText(const Json& data, const char* key) { return json::textMember(data, key).value_or(QString()).trimmed(); }


// The id and name the device is registered with, so the panel sees one device whichever way it signs in.
QCoro::Task<QString> registeredDeviceId() { co_return co_await DeviceManager::instance().getDeviceId(); }
// Nothing is awaited here; the coroutine form fits the provider's type, which lets a replacement
// wait for its name.
QCoro::Task<QString> registeredDeviceName() { co_return DeviceManager::instance().getDeviceName(); }
}  // namespace

// Fills only the providers left empty, so a caller can replace one and keep the rest. Afterwards
// none of the four is empty, which is why the other methods call them without a test.
DesktopQrLoginClient::DesktopQrLoginClient(RhttpClient* http, Providers providers)
    : m_http(http), m_providers(std::move(providers))
{
    if (!m_providers.deviceId)
        m_providers.deviceId = registeredDeviceId;
    if (!m_providers.deviceName)
        m_providers.deviceName = registeredDeviceName;
    if (!m_providers.platform)
        m_providers.platform = [] { return QStringLiteral("windows"); };
    // Asks the manager on every call instead of storing the address, so a changed one is used by
    // the next session.
    if (!m_providers.baseUrl)
        m_providers.baseUrl = [] { return MiddlewareManager::instance().currentUrl(); };
}

QString DesktopQrLoginException::reasonName(Reason reason)
{
    // There is no default label, so a compiler can warn when a new Reason has no name. The return
    // after the switch serves values outside the enum.
    switch (reason) {
    case Reason::notConfigured: return QStringLiteral("not configured");
    case Reason::noIdentity: return QStringLiteral("no airport or device id");
    case Reason::unreadableReply: return QStringLiteral("unreadable reply");
    case Reason::refused: return QStringLiteral("refused");
    case Reason::invalidSession: return QStringLiteral("invalid session");
    case Reason::networkUnavailable: return QStringLiteral("network unavailable for now");
    case Reason::networkDown: return QStringLiteral("network down");
    case Reason::serviceUnavailable: return QStringLiteral("service unavailable");
    case Reason::requestFailed: return QStringLiteral("request failed");
    }
    return QStringLiteral("unknown");
}

QString DesktopQrLoginException::toString() const
{
    const QString head = QStringLiteral("desktop QR login: ") + reasonName(m_reason);
    // With reason refused and detail 42 this gives 'desktop QR login: refused: 42'; without a
    // detail it ends after the reason.
    return m_detail.isEmpty() ? head : head + QStringLiteral(": ") + m_detail;
}

// A client passed to the constructor is not owned and must outlive this object.
RhttpClient& DesktopQrLoginClient::http() const { return m_http ? *m_http : RhttpClient::instance(); }

QString DesktopQrLoginClient::baseUrl() const
{
    const QString url = m_providers.baseUrl().trimmed();
    if (url.isEmpty())
        throw DesktopQrLoginException(Reason::notConfigured);
    return url;
}

// Returns the useful part of a reply. An object with code 0 and a data object gives that inner
// object; one without a code is returned whole, and so is one with code 0 whose data is missing or
// not an object. A numeric code other than zero throws refused.
Json DesktopQrLoginClient::unwrapEnvelope(const QByteArray& body)
{
    const auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object())
        throw DesktopQrLoginException(Reason::unreadableReply);
    const Json& object = *parsed;
    if (object.contains("code") && object["code"].is_number()) {
        // A code of any size is read as a number: converting 1e300 to an integer would be undefined.
        const double code = std::trunc(object["code"].get<double>());
        // With the fraction cut off, 0.4 passes as 0 and 1.9 is refused as 1.
        if (code != 0.0) {
            if (object.contains("message") && object["message"].is_string()) {
                const QString message = json::qstr(object["message"].get<std::string>());
                // A blank message would say nothing, so the code itself becomes the detail: 422
                // gives '422' and 1e300 gives '1e+300'.
                if (!message.trimmed().isEmpty())
                    throw DesktopQrLoginException(Reason::refused, message.trimmed());
            }
            throw DesktopQrLoginException(Reason::refused, QString::number(code, 'g', 15));
        }
    }
    if (!object.contains("code"))
        return object;
    if (object.contains("data") && object["data"].is_object())
        return object["data"];
    return object;
}

// Rethrows the stored error to sort it by type. The pointer must not be null, so callers test it
// first.
DesktopQrLoginException DesktopQrLoginClient::mapTransportError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DesktopQrLoginException& e) {
        // Handled ahead of the general case, which would turn a refusal or an unreadable reply
        // into requestFailed.
        return e;
    } catch (const RhttpNetworkException& e) {
        return DesktopQrLoginException(e.transient() ? Reason::networkUnavailable : Reason::networkDown, errorText(e));
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        // The status is looked for in the error's text, in lower case so that 'Status Code: 502'
        // matches too.
        const QString lower = text.toLower();
        for (const char* n : {"status code: 502", "status code: 503", "http 502", "http 503"})
            if (lower.contains(QLatin1String(n)))
                return DesktopQrLoginException(Reason::serviceUnavailable, text);
        return DesktopQrLoginException(Reason::requestFailed, text);
    } catch (...) {
    }
    return DesktopQrLoginException(Reason::requestFailed);
}

QCoro::Task<DesktopQrLoginSession> DesktopQrLoginClient::createSession(QString airportId)
{
    const QString airport = airportId.trimmed();
    // Blank ids end the call before any request is sent.
    if (airport.isEmpty())
        throw DesktopQrLoginException(Reason::noIdentity, QStringLiteral("no airport id"));
    const QString deviceId = (co_await m_providers.deviceId()).trimmed();
    if (deviceId.isEmpty())
        throw DesktopQrLoginException(Reason::noIdentity, QStringLiteral("no device id"));
    const QString deviceName = (co_await m_providers.deviceName()).trimmed();
    const QString platform = m_providers.platform().trimmed();
    // Read once, for both the request and the returned session. It throws notConfigured when the
    // address is blank.
    const QString base = baseUrl();

    Json body = Json::object();
    body["airport_id"] = json::utf8(airport);
    body["device_id"] = json::utf8(deviceId);
    // Unlike the ids, a blank name or platform is replaced by a fixed text and does not stop the
    // login.
    body["device_name"] = json::utf8(deviceName.isEmpty() ? QStringLiteral("Windows PC") : deviceName);
    body["platform"] = json::utf8(platform.isEmpty() ? QStringLiteral("windows") : platform);
    const HttpHeaders headers{{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};

    Json data;
    std::exception_ptr failure;
    try {
        const QString url = base + QStringLiteral("/api/v2/qr-login/desktop-init");
        const RhttpResponse response = co_await http().request(QStringLiteral("POST"), url, headers,
                                                               json::toText(body), kRequestTimeoutMs);
        // Thrown inside the try, so it is caught below and comes back from mapTransportError()
        // unchanged.
        if (response.statusCode < 200 || response.statusCode > 299)
            throw DesktopQrLoginException(Reason::requestFailed, QStringLiteral("HTTP %1").arg(response.statusCode));
        data = unwrapEnvelope(response.body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw mapTransportError(failure);

    const QString sid = trimmedText(data, "sid");
    const QString qr = trimmedText(data, "qr_content");
    const int seconds = validitySeconds(data);
    json::textMember(data, "expires_at");  // only its type is checked
    // Without a sid there is nothing to poll, and without the content there is no code to show.
    if (sid.isEmpty() || qr.isEmpty())
        throw DesktopQrLoginException(Reason::unreadableReply, QStringLiteral("no sid or QR content"));
    co_return DesktopQrLoginSession{sid, qr, airport, base, seconds};
}

int DesktopQrLoginClient::validitySeconds(const Json& data)
{
    const auto it = data.is_object() ? data.find("expires_in_seconds") : data.end();
    // An explicit null counts as absent and gives the default as well.
    if (!data.is_object() || it == data.end() || it->is_null())
        return 180;
    if (!it->is_number())
        throw FormatError(QStringLiteral("'expires_in_seconds' must be a number"));
    // Shown as the panel wrote it, but only as a count an int can hold: a negative one is a session
    // already over, and one beyond the int's range would convert to an undefined value.
    const double given = it->get<double>();
    // NaN has to be caught before the clamp: it fails every comparison there, so it would come out
    // unchanged and its conversion to int would be undefined.
    if (std::isnan(given))
        return 0;
    // 179.9 gives 179, -5 gives 0, and 1e300 gives the largest int.
    return int(std::clamp(std::trunc(given), 0.0, double(std::numeric_limits<int>::max())));
}

QCoro::Task<DesktopQrLoginStatus> DesktopQrLoginClient::pollStatus(DesktopQrLoginSession session)
{
    const QString sid = session.sid.trimmed();
    // A blank id would leave the address below without its last part.
    if (sid.isEmpty())
        throw DesktopQrLoginException(Reason::invalidSession);
    Json data;
    std::exception_ptr failure;
    try {
        // Uses the address stored in the session, not baseUrl(), because the provider may point
        // elsewhere by now and the session belongs to the service that opened it. Percent-encoding
        // keeps the id one path segment: 'a/b' becomes 'a%2Fb'.
        const QString url = session.baseUrl + QStringLiteral("/api/v2/qr-login/desktop-status/")
            + QString::fromLatin1(QUrl::toPercentEncoding(sid));
        const RhttpResponse response = co_await http().request(QStringLiteral("GET"), url, {}, std::nullopt,
                                                               kRequestTimeoutMs);
        if (response.statusCode < 200 || response.statusCode > 299)
            throw DesktopQrLoginException(Reason::requestFailed, QStringLiteral("HTTP %1").arg(response.statusCode));
        data = unwrapEnvelope(response.body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw mapTransportError(failure);

    // Lower-cased, so 'Confirmed' and 'confirmed' are the same answer.
    const QString status = trimmedText(data, "status").toLower();
    DesktopQrLoginStatus out;
    if (status == QLatin1String("pending")) {
        out.kind = DesktopQrLoginStatus::Kind::pending;
    } else if (status == QLatin1String("confirmed")) {
        out.kind = DesktopQrLoginStatus::Kind::confirmed;
        // A missing token comes out as an empty string under kind confirmed, so the receiver has
        // to test for it.
        out.sessionToken = trimmedText(data, "session_token");
        // In any other case userInfo keeps its initial empty object, so receivers can rely on its
        // being an object.
        if (data.contains("user_info") && data["user_info"].is_object())
            out.userInfo = data["user_info"];
    } else if (status == QLatin1String("expired")) {
        out.kind = DesktopQrLoginStatus::Kind::expired;
    } else if (status == QLatin1String("not_found")) {
        out.kind = DesktopQrLoginStatus::Kind::notFound;
    } else {
        // Expired and not_found are ordinary answers, but an unknown or missing status is an
        // error. Otherwise it would keep the initial kind and pass for pending.
        throw DesktopQrLoginException(Reason::unreadableReply, QStringLiteral("unknown status ") + status);
    }
    co_return out;
}
