#pragma once

#include <QString>

#include "foundation/Errors.h"

class RecaptchaException : public AppError {
public:
    explicit RecaptchaException(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return m_message; }

private:
    QString m_message;
};

// The desktop has no reCAPTCHA: asking for a token always fails, with a text that says why.
namespace RecaptchaService {
[[noreturn]] void getToken(const QString& siteKey);
}
