#pragma once

#include <optional>

#include <QString>

#include "foundation/Errors.h"

// A refused or failed quick-login link; the message is what the user is shown.
class QuickLoginException : public AppError {
public:
    explicit QuickLoginException(QString message, std::optional<int> code = std::nullopt)
        : m_message(std::move(message)), m_code(code) {}
    QString message() const { return m_message; }
    std::optional<int> code() const { return m_code; }
    QString toString() const override { return m_message; }

private:
    QString m_message;
    std::optional<int> m_code;
};
