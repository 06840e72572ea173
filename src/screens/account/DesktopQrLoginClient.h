#pragma once

#include <functional>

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

// Failures of the desktop QR login that the panel shows as they stand.
class DesktopQrLoginException : public AppError {
public:
    explicit DesktopQrLoginException(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return m_message; }

private:
    QString m_message;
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

    static Json unwrapEnvelope(const QString& body);
    // The session's validity from the desktop-init data: "expires_in_seconds" cut to whole seconds within
    // 0 and the int's range, 180 when absent; a value that is not a number throws FormatError.
    static int validitySeconds(const Json& data);
    static DesktopQrLoginException mapTransportError(std::exception_ptr error, const QString& prefix);

private:
    RhttpClient& http() const;
    RhttpClient* m_http;
    Providers m_providers;
};
