#pragma once

#include <optional>

#include <QString>

#include "foundation/Errors.h"

// The backend refused an account or subscription read; the message is the backend's own, for the screens
// (and its code when the backend sent one).
class CoreApiException : public AppError {
public:
    explicit CoreApiException(QString message, std::optional<int> code = std::nullopt)
        : m_message(std::move(message)), m_code(code) {}
    QString message() const { return m_message; }
    std::optional<int> code() const { return m_code; }
    QString toString() const override { return "CoreApiException: " + m_message; }

private:
    QString m_message;
    std::optional<int> m_code;
};
