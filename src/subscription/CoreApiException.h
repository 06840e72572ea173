#pragma once

#include <QString>

#include "foundation/Errors.h"

// The backend refused a subscription request; the message is the backend's own, for the screens.
class CoreApiException : public AppError {
public:
    explicit CoreApiException(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "CoreApiException: " + m_message; }

private:
    QString m_message;
};
