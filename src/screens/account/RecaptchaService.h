#pragma once

#include <QString>

#include "foundation/Errors.h"

// Why no reCAPTCHA token came: the screen says it in the interface language.
class RecaptchaException : public AppError {
public:
    enum class Reason { unsupported, notConfigured };
    explicit RecaptchaException(Reason reason) : m_reason(reason) {}
    Reason reason() const { return m_reason; }
    QString toString() const override
    {
        return m_reason == Reason::unsupported ? QStringLiteral("reCAPTCHA v3 is not supported on this platform")
                                               : QStringLiteral("reCAPTCHA has no site key");
    }

private:
    Reason m_reason;
};

// The desktop has no reCAPTCHA: asking for a token always fails, with the reason.
namespace RecaptchaService {
[[noreturn]] void getToken(const QString& siteKey);
}
