/*
 * Carries a password change from typed text to result. The setters store text, and submit() starts
 * submitTask(), which runs the three validators, calls the changePassword service and then reports
 * through succeeded() or a submit error. When the reply is lost, a second call finds out which
 * password is in force. m_submitting spans these calls and turns away another submit, and the
 * single changed() signal refreshes every property.
 */
#include "screens/account/ChangePasswordController.h"

#include <QPointer>

#include "foundation/DetachedTask.h"
#include "screens/account/AccountErrorText.h"

ChangePasswordController::ChangePasswordController(QObject* parent)
    : ChangePasswordController(AccountScreensServices::current(), parent)
{
}

ChangePasswordController::ChangePasswordController(AccountScreensServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
}

std::optional<QString> ChangePasswordController::validateCurrent(const QString& text)
{
    if (text.isEmpty())
        return qtTrId("fieldRequired");
    return std::nullopt;
}

std::optional<QString> ChangePasswordController::validateNew(const QString& text)
{
    if (text.isEmpty())
        return qtTrId("fieldRequired");
    // The length is tested before the edges, so ' abc ' (5 units) is reported as too short and '
    // abcd ' (6 units) as having edge blanks.
    if (text.size() < kMinLength)
        return qtTrId("passwordTooShort");
    if (text.trimmed() != text)
        return qtTrId("passwordEdgeBlanks");
    return std::nullopt;
}

std::optional<QString> ChangePasswordController::validateConfirm(const QString& text, const QString& newPassword)
{
    if (text.isEmpty())
        return qtTrId("fieldRequired");
    if (text != newPassword)
        return qtTrId("passwordsDoNotMatch");
    return std::nullopt;
}

void ChangePasswordController::setCurrentPassword(const QString& v)
{
    // An unchanged value emits nothing, which keeps a two-way QML binding from looping.
    if (m_current == v)
        return;
    m_current = v;
    emit changed();
}

void ChangePasswordController::setNewPassword(const QString& v)
{
    if (m_new == v)
        return;
    m_new = v;
    emit changed();
}

void ChangePasswordController::setConfirmPassword(const QString& v)
{
    if (m_confirm == v)
        return;
    m_confirm = v;
    emit changed();
}

void ChangePasswordController::clear()
{
    m_current.clear();
    m_new.clear();
    m_confirm.clear();
    m_currentError.reset();
    m_newError.reset();
    m_confirmError.reset();
    m_submitError.reset();
    m_submitting = false;
    emit changed();
}

void ChangePasswordController::submit() { startDetached(submitTask()); }

QCoro::Task<void> ChangePasswordController::submitTask()
{
    if (m_submitting)
        co_return;
    // All three run before the decision, so the user sees every field's message at once. A check
    // that passes also clears the message of the last attempt.
    m_currentError = validateCurrent(m_current);
    m_newError = validateNew(m_new);
    m_confirmError = validateConfirm(m_confirm, m_new);
    if (m_currentError || m_newError || m_confirmError) {
        emit changed();
        co_return;
    }
    // The controller may be destroyed while a request runs. The QPointer then turns null, so it is
    // tested after each await before a member is touched.
    QPointer<ChangePasswordController> self(this);
    m_submitting = true;
    m_submitError.reset();
    emit changed();
    // Kept for after the handler, because C++ does not allow co_await inside a catch block and the
    // check below has to await.
    std::exception_ptr failure;
    try {
        co_await m_services.changePassword(m_current, m_new);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure && AccountErrorText::outcomeUnknown(failure)) {
        // The reply was lost, perhaps after the backend changed the password: asked to change the new
        // password into itself, the backend agrees only when the new one is already in force, and then
        // changes nothing; it refuses when the old one still is.
        std::exception_ptr checkFailure;
        try {
            co_await m_services.changePassword(m_new, m_new);
        } catch (...) {
            checkFailure = std::current_exception();
        }
        if (!self)
            co_return;
        m_submitting = false;
        if (!checkFailure) {
            emit changed();
            emit succeeded();
            co_return;
        }
        // A second lost reply leaves the question open. Any other error is taken as the refusal
        // that means the old password still holds.
        m_submitError = AccountErrorText::outcomeUnknown(checkFailure) ? qtTrId("passwordOutcomeUnknown")
                                                                        : qtTrId("passwordNotChanged");
        emit changed();
        co_return;
    }
    m_submitting = false;
    if (failure) {
        // Calling an empty std::function would throw, so a missing explainError falls back to the
        // general message.
        QString text = m_services.explainError ? m_services.explainError(failure) : qtTrId("unknownError");
        text.remove(QStringLiteral("Exception: "));
        m_submitError = text;
        emit changed();
        co_return;
    }
    // changed() goes first, so bindings already see submitting as false when succeeded() is
    // handled.
    emit changed();
    emit succeeded();
}
