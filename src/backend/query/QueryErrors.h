#pragma once

#include <QString>

#include "foundation/Errors.h"

// The backend refused the request because the account has reached its device limit (code 3001, sent by
// the backend either as the outer reply's code or as the inner reply's `c`).
class DeviceLimitException : public AppError {
public:
    explicit DeviceLimitException(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "DeviceLimitException: " + m_message; }

private:
    QString m_message;
};

// The backend says this device was removed from the account (code 3002, outer or inner form).
class DeviceKickedException : public AppError {
public:
    explicit DeviceKickedException(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "DeviceKickedException: " + m_message; }

private:
    QString m_message;
};

// The backend kept answering the key exchange with "too many requests" through every retry. The backend is
// there and refuses for now: a key made on this machine would only be refused in turn.
class KeyExchangeRateLimitedError : public GeneralError {
public:
    explicit KeyExchangeRateLimitedError(int retries)
        : GeneralError(QStringLiteral("Key exchange rate limited after %1 retries").arg(retries))
    {
    }
};
