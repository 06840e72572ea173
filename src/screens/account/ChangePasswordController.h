#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/account/AccountScreensServices.h"

// Owns the change-password dialog: the three fields, their validators (run when the user submits), the
// submit flow and its error. Sign-in trims the password, so a new password that begins or ends with a
// blank could never be used to sign in: it is refused here with its own message.
class ChangePasswordController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString currentPassword READ currentPassword WRITE setCurrentPassword NOTIFY changed)
    Q_PROPERTY(QString newPassword READ newPassword WRITE setNewPassword NOTIFY changed)
    Q_PROPERTY(QString confirmPassword READ confirmPassword WRITE setConfirmPassword NOTIFY changed)
    Q_PROPERTY(QString currentError READ currentError NOTIFY changed)
    Q_PROPERTY(QString newError READ newError NOTIFY changed)
    Q_PROPERTY(QString confirmError READ confirmError NOTIFY changed)
    Q_PROPERTY(QString submitError READ submitError NOTIFY changed)
    Q_PROPERTY(bool submitting READ submitting NOTIFY changed)

public:
    static constexpr int kMinLength = 6;

    explicit ChangePasswordController(QObject* parent = nullptr);
    explicit ChangePasswordController(AccountScreensServices services, QObject* parent = nullptr);

    // Each answers the field's message, or none when valid. Texts as typed; lengths in UTF-16 units.
    static std::optional<QString> validateCurrent(const QString& text);
    static std::optional<QString> validateNew(const QString& text);
    static std::optional<QString> validateConfirm(const QString& text, const QString& newPassword);

    QString currentPassword() const { return m_current; }
    QString newPassword() const { return m_new; }
    QString confirmPassword() const { return m_confirm; }
    void setCurrentPassword(const QString& v);
    void setNewPassword(const QString& v);
    void setConfirmPassword(const QString& v);
    QString currentError() const { return m_currentError.value_or(QString()); }
    QString newError() const { return m_newError.value_or(QString()); }
    QString confirmError() const { return m_confirmError.value_or(QString()); }
    QString submitError() const { return m_submitError.value_or(QString()); }
    bool submitting() const { return m_submitting; }

    Q_INVOKABLE void clear();
    Q_INVOKABLE void submit();
    QCoro::Task<void> submitTask();

signals:
    void changed();
    void succeeded();

private:
    AccountScreensServices m_services;
    QString m_current;
    QString m_new;
    QString m_confirm;
    std::optional<QString> m_currentError;
    std::optional<QString> m_newError;
    std::optional<QString> m_confirmError;
    std::optional<QString> m_submitError;
    bool m_submitting = false;
};
