#pragma once

#include <optional>

#include <QString>

#include "foundation/Errors.h"

// Failures of the own HTTP transport that the foundation's error list does not name: a socket failure
// (with the operating system's error code when one is known), a TLS failure and a time-out.

class SocketError : public AppError {
public:
    SocketError(QString message, std::optional<int> osErrorCode, QString address = {}, int port = 0)
        : m_message(std::move(message)), m_osErrorCode(osErrorCode), m_address(std::move(address)), m_port(port) {}
    QString message() const { return m_message; }
    std::optional<int> osErrorCode() const { return m_osErrorCode; }
    SocketErrorCause cause() const { return {toString(), m_osErrorCode}; }
    QString toString() const override
    {
        QString text = "SocketException: " + m_message;
        if (m_osErrorCode)
            text += QStringLiteral(" (OS Error: errno = %1)").arg(*m_osErrorCode);
        if (!m_address.isEmpty())
            text += QStringLiteral(", address = %1, port = %2").arg(m_address).arg(m_port);
        return text;
    }

private:
    QString m_message;
    std::optional<int> m_osErrorCode;
    QString m_address;
    int m_port;
};

// A reply longer than the transport holds (its text is the framing failure's); a caller that knows what the
// reply was for can say so in its own words.
class BodyTooLargeError : public FormatError {
public:
    using FormatError::FormatError;
};

// The peer closed the connection before the reply was complete (its text is the framing failure's).
class BodyCutShortError : public FormatError {
public:
    using FormatError::FormatError;
};

class TlsError : public AppError {
public:
    explicit TlsError(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "HandshakeException: " + m_message; }

private:
    QString m_message;
};

class TimeoutError : public AppError {
public:
    explicit TimeoutError(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "TimeoutException: " + m_message; }

private:
    QString m_message;
};
