#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/account/AuthScreenServices.h"
#include "screens/account/DesktopQrLoginClient.h"

// Owns the sign-in screen's state: the mode (sign-in, registration, password reset), the inputs, the
// submit and send-code flows with the resend countdown, the remembered account, the status line with its
// explained error, and the desktop QR login panel with its session, 2 s polling and completion. The view
// only binds to it. `authenticated` fires once a session exists.
class AuthScreenController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int mode READ mode NOTIFY changed)
    Q_PROPERTY(QVariantList particles READ particles CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool sendingCode READ sendingCode NOTIFY changed)
    Q_PROPERTY(int resendCountdown READ resendCountdown NOTIFY changed)
    Q_PROPERTY(bool passwordVisible READ passwordVisible WRITE setPasswordVisible NOTIFY changed)
    Q_PROPERTY(bool rememberMe READ rememberMe WRITE setRememberMe NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString statusDetails READ statusDetails NOTIFY changed)
    Q_PROPERTY(bool hasStatusDetails READ hasStatusDetails NOTIFY changed)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString inviteCode READ inviteCode WRITE setInviteCode NOTIFY changed)
    Q_PROPERTY(QString emailCode READ emailCode WRITE setEmailCode NOTIFY changed)
    Q_PROPERTY(QString newPassword READ newPassword WRITE setNewPassword NOTIFY changed)
    Q_PROPERTY(bool registerEnabled READ registerEnabled NOTIFY changed)
    Q_PROPERTY(bool showsInviteField READ showsInviteField NOTIFY changed)
    Q_PROPERTY(bool showsEmailCodeField READ showsEmailCodeField NOTIFY changed)
    Q_PROPERTY(bool showsRecaptchaNotice READ showsRecaptchaNotice NOTIFY changed)
    Q_PROPERTY(bool showsPasswordField READ showsPasswordField NOTIFY changed)
    Q_PROPERTY(bool showsForgotPassword READ showsForgotPassword NOTIFY changed)
    Q_PROPERTY(bool sendCodeEnabled READ sendCodeEnabled NOTIFY changed)
    Q_PROPERTY(QString sendCodeLabel READ sendCodeLabel NOTIFY changed)
    Q_PROPERTY(QString modeTitle READ modeTitle NOTIFY changed)
    Q_PROPERTY(QString brandTitle READ brandTitle NOTIFY changed)
    Q_PROPERTY(bool qrVisible READ qrVisible NOTIFY changed)
    Q_PROPERTY(bool qrLoading READ qrLoading NOTIFY changed)
    Q_PROPERTY(bool qrCompleting READ qrCompleting NOTIFY changed)
    Q_PROPERTY(QString qrStatusText READ qrStatusText NOTIFY changed)
    Q_PROPERTY(QString qrContent READ qrContent NOTIFY changed)
    Q_PROPERTY(bool hasQrSession READ hasQrSession NOTIFY changed)
    Q_PROPERTY(int qrExpiresIn READ qrExpiresIn NOTIFY changed)
public:
    enum Mode { Login = 0, Register = 1, Reset = 2 };
    Q_ENUM(Mode)

    static constexpr int kResendSeconds = 60;
    static constexpr int kQrPollMs = 2'000;
    static constexpr int kParticleCount = 20;
    static constexpr int kHandOverPauseMs = 100;

    explicit AuthScreenController(QObject* parent = nullptr);
    AuthScreenController(AuthScreenServices services, QObject* parent);
    ~AuthScreenController() override;

    int mode() const { return m_mode; }
    // The background's rising particles: {x, baseY, period, phase} each, the same at every start.
    static QVariantList particles();
    bool busy() const { return m_busy; }
    bool sendingCode() const { return m_sendingCode; }
    int resendCountdown() const { return m_resendCountdown; }
    bool passwordVisible() const { return m_passwordVisible; }
    bool rememberMe() const { return m_rememberMe; }
    QString statusText() const { return m_statusText.value_or(QString()); }
    QString statusDetails() const { return m_statusDetails.value_or(QString()); }
    bool hasStatusDetails() const { return !statusDetails().trimmed().isEmpty(); }
    QString email() const { return m_email; }
    QString password() const { return m_password; }
    QString inviteCode() const { return m_inviteCode; }
    QString emailCode() const { return m_emailCode; }
    QString newPassword() const { return m_newPassword; }
    bool registerEnabled() const { return features().enableRegister; }
    bool showsInviteField() const { return m_mode == Register && features().enableInvite; }
    bool showsEmailCodeField() const;
    bool showsRecaptchaNotice() const { return m_mode == Register && features().recaptchaEnable; }
    bool showsPasswordField() const { return m_mode != Reset || capability("send_verify"); }
    bool showsForgotPassword() const { return m_mode == Login && capability("forget_password"); }
    bool sendCodeEnabled() const { return !m_sendingCode && m_resendCountdown < 1; }
    QString sendCodeLabel() const;
    QString modeTitle() const;
    QString brandTitle() const;
    bool qrVisible() const { return m_qrVisible; }
    bool qrLoading() const { return m_qrLoading; }
    bool qrCompleting() const { return m_qrCompleting; }
    QString qrStatusText() const { return m_qrStatusText.value_or(QString()); }
    QString qrContent() const { return m_qrSession ? m_qrSession->qrContent : QString(); }
    bool hasQrSession() const { return m_qrSession.has_value(); }
    int qrExpiresIn() const { return m_qrSession ? m_qrSession->expiresInSeconds : 0; }
    bool qrPolling() const { return m_qrPollTimer != nullptr; }

    void setPasswordVisible(bool v);
    void setRememberMe(bool v);
    void setEmail(const QString& v);
    void setPassword(const QString& v);
    void setInviteCode(const QString& v);
    void setEmailCode(const QString& v);
    void setNewPassword(const QString& v);

    Q_INVOKABLE void switchMode(int mode);
    Q_INVOKABLE void submit();
    Q_INVOKABLE void sendEmailCode();
    Q_INVOKABLE void copyErrorDetails();
    Q_INVOKABLE void openQrPanel();
    Q_INVOKABLE void closeQrPanel();
    Q_INVOKABLE void refreshQr() { startDesktopQrLogin(); }

    // The awaitable forms (tests and the view's helpers).
    QCoro::Task<void> submitTask();
    QCoro::Task<void> sendEmailCodeTask();
    QCoro::Task<void> loadRememberedCredentials();
    QCoro::Task<void> startDesktopQrLoginTask();
    QCoro::Task<void> onQrPollTick(DesktopQrLoginSession session);

    // The gate's answer to the hand-over: shown when the view switched to the shell. Until it comes the
    // screen stays busy; a hand-over the gate turned down gives the screen back to the user.
    Q_INVOKABLE void handOverEnded(bool shown);

signals:
    void changed();
    void authenticated();
    void detailsCopied();

private:
    AuthScreenServices::Features features() const;
    void followFeatures();
    bool capability(const char* key) const;
    void setStatus(std::optional<QString> text, std::optional<QString> details = std::nullopt);
    // A screen hands one session over, once: the gate then starts one shell and registers the device once.
    void handOverOnce();
    void startDesktopQrLogin();
    void stopQrPolling();
    void resendTick();
    QCoro::Task<void> completeDesktopQrLogin(DesktopQrLoginSession session, DesktopQrLoginStatus status);
    // The status the QR panel shows for a failed step; failure: the step's own sentence.
    QString qrErrorText(std::exception_ptr error, const QString& failure);
    QString explainedSummary(std::exception_ptr error, const QString& scene, bool prefix);
    QCoro::Task<void> pause(int ms);

    AuthScreenServices m_services;
    int m_mode = Login;
    bool m_busy = false;
    bool m_handedOver = false;  // `authenticated` has fired
    bool m_sendingCode = false;
    int m_resendCountdown = 0;
    bool m_passwordVisible = false;
    bool m_rememberMe = false;
    std::optional<QString> m_statusText, m_statusDetails;
    QString m_email, m_password, m_inviteCode, m_emailCode, m_newPassword;
    std::unique_ptr<QTimer> m_resendTimer;
    // QR panel
    bool m_qrVisible = false;
    bool m_qrLoading = false;
    bool m_qrPollInFlight = false;
    bool m_qrCompleting = false;
    quint64 m_qrCreation = 0;
    std::optional<QString> m_qrStatusText;
    std::optional<DesktopQrLoginSession> m_qrSession;
    std::unique_ptr<QTimer> m_qrPollTimer;
};
