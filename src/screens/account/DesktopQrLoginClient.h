#pragma once

#include <functional>

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include "foundation/Errors.h"
#include "foundation/Json.h"

class RhttpClient;

struct DesktopQrLoginSession {
    QString sid;
    QString qrContent;
    QString airportId;
    QString baseUrl;
    int expiresInSeconds = 180;
};

struct DesktopQrLoginStatus {
    enum class Kind { pending, confirmed, expired, notFound };
    Kind kind = Kind::pending;
    QString sessionToken;
    Json userInfo = Json::object();
};

// A failure of the desktop QR login: what went wrong, for the screen to say in its own words, and what the
// service itself said, if anything (outside text, shown only inside the screen's sentence).
class DesktopQrLoginException : public AppError {
public:
    enum class Reason {
        notConfigured,       // no service address to ask
        noIdentity,          // no airport or device id to open a session with
        unreadableReply,     // a reply of the wrong shape, or a status this client does not know
        refused,             // the service answered with an error code; detail: its message, else the code
        invalidSession,      // a session without an id was to be polled
        networkUnavailable,  // the network failed in a way that may pass
        networkDown,         // the network failed
        serviceUnavailable,  // the service answered 502 or 503
        requestFailed,       // any other failed request
    };
    explicit DesktopQrLoginException(Reason reason, QString detail = {}) : m_reason(reason), m_detail(std::move(detail)) {}
    Reason reason() const { return m_reason; }
    QString detail() const { return m_detail; }
    // For the debug log: the reason's name and the detail.
    QString toString() const override;
    static QString reasonName(Reason reason);

private:
    Reason m_reason;
    QString m_detail;
};

// The two plain (not enveloped, not encrypted) backend endpoints of the desktop QR login: opening a login
// session and asking whether a signed-in client confirmed it.
class DesktopQrLoginClient {
public:
    struct Providers {
        std::function<QCoro::Task<QString>()> deviceId;
        std::function<QCoro::Task<QString>()> deviceName;
        std::function<QString()> platform;
        std::function<QString()> baseUrl;
    };
    static constexpr int kRequestTimeoutMs = 20'000;

    // Null http: the process-wide client; empty providers: the process-wide services.
    explicit DesktopQrLoginClient(RhttpClient* http = nullptr, Providers providers = {});

    QCoro::Task<DesktopQrLoginSession> createSession(QString airportId);
    QCoro::Task<DesktopQrLoginStatus> pollStatus(DesktopQrLoginSession session);
    QString baseUrl() const;

    static Json unwrapEnvelope(const QByteArray& body);
    // The session's validity from the desktop-init data: "expires_in_seconds" cut to whole seconds within
    // 0 and the int's range, 180 when absent; a value that is not a number throws FormatError.
    static int validitySeconds(const Json& data);
    // A failed request as a reason; a DesktopQrLoginException stays as it is.
    static DesktopQrLoginException mapTransportError(std::exception_ptr error);

private:
    RhttpClient& http() const;
    RhttpClient* m_http;
    Providers m_providers;
};
