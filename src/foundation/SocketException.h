#pragma once

#include <optional>

#include <QString>

#include "foundation/Errors.h"

// A failed socket operation (connect, bind, read, write): the failure's own text and, when the
// operating system gave one, its error code and message. Transports raise it (or a subclass of it)
// for connection failures; the global error handlers sort it by its text and its code.
class SocketException : public AppError {
public:
    explicit SocketException(QString message, std::optional<int> osErrorCode = std::nullopt,
                             QString osErrorMessage = {})
        : m_message(std::move(message)), m_osErrorCode(osErrorCode), m_osErrorMessage(std::move(osErrorMessage)) {}

    QString message() const { return m_message; }
    std::optional<int> osErrorCode() const { return m_osErrorCode; }
    QString osErrorMessage() const { return m_osErrorMessage; }
    SocketErrorCause cause() const { return {m_osErrorMessage.isEmpty() ? m_message : m_osErrorMessage, m_osErrorCode}; }

    // "SocketException: <message>", then " (OS Error: <os message>, errno = <code>)" when there is an OS error.
    QString toString() const override;

private:
    QString m_message;
    std::optional<int> m_osErrorCode;
    QString m_osErrorMessage;
};
