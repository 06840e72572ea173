#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>

#include <QCoroTask>

#include "foundation/Json.h"
#include "screens/account/DesktopQrLoginClient.h"

// What the sign-in screen needs of the rest of the client, as one seam: the defaults reach the
// process-wide services, a test replaces any of them.
struct AuthScreenServices {
    struct Features {
        bool enableRegister = true;
        bool enableInvite = true;
        bool emailVerify = false;
        bool recaptchaEnable = false;
        QString recaptchaSiteKey;
    };
    struct Remembered {
        bool rememberMe = false;
        QString email;
        QString password;
    };

    std::function<Features()> features;
    // Calls onChange (in context's thread, until context goes) whenever the provider's configuration
    // changes, so the screen can follow what the features allow.
    std::function<void(QObject* context, std::function<void()> onChange)> watchFeatures;
    std::function<bool(const QString&)> hasCapability;
    std::function<QString()> brandTitle;
    std::function<QString()> airportId;  // the runtime airport id, empty when none
    std::function<QCoro::Task<void>(QString email, QString password)> login;
    std::function<QCoro::Task<void>(QString email, QString password, std::optional<QString> emailCode,
                                    std::optional<QString> inviteCode, std::optional<QString> recaptchaToken)>
        registerAccount;
    std::function<QCoro::Task<void>(QString email, std::optional<QString> emailCode, std::optional<QString> newPassword)>
        forgetPassword;
    std::function<QCoro::Task<void>(QString email)> sendVerifyCode;
    std::function<QCoro::Task<Remembered>()> loadRemembered;
    std::function<QCoro::Task<void>(Remembered)> saveRemembered;
    // Stores a confirmed QR login as the client's own session (clears the old one first).
    std::function<QCoro::Task<void>(QString sessionToken, Json userInfo)> adoptQrSession;
    std::function<void(const QString&)> copyToClipboard;
    std::function<DesktopQrLoginClient*()> qrClient;
    // When set, used instead of qrClient's own calls (tests drive the QR panel through these).
    std::function<QCoro::Task<DesktopQrLoginSession>(QString airportId)> createQrSession;
    std::function<QCoro::Task<DesktopQrLoginStatus>(DesktopQrLoginSession session)> pollQrStatus;

    // The services of the running client.
    static AuthScreenServices defaults();
    // What screens created from QML use (tests and the application may replace it).
    static AuthScreenServices& current();
    static void setCurrent(AuthScreenServices services);
};
