#pragma once

#include <exception>
#include <optional>
#include <string>

#include <QString>

// The client's named error types. Each has fixed fields and a text form computed from them whenever it
// is asked for; that text is what logs, crash reports and error messages show.
class AppError : public std::exception {
public:
    virtual QString toString() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string m_what;
};

// Refused arguments: the fixed text is the whole message.
class InvalidArgumentError : public AppError {
public:
    explicit InvalidArgumentError(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "Invalid argument(s): " + m_message; }

private:
    QString m_message;
};

// A broken invariant or an operation called in the wrong state: the fixed text is the whole message.
class StateError : public AppError {
public:
    explicit StateError(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "Bad state: " + m_message; }

private:
    QString m_message;
};

// Data of the wrong shape or type (a decoding or type error): the text says what was wrong.
class FormatError : public AppError {
public:
    explicit FormatError(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "FormatException: " + m_message; }

private:
    QString m_message;
};

// Any other failure that carries only its text ("Exception: <message>").
class GeneralError : public AppError {
public:
    explicit GeneralError(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "Exception: " + m_message; }

private:
    QString m_message;
};

class WindowsTunRequiresAdminException : public AppError {
public:
    QString toString() const override;
    static const WindowsTunRequiresAdminException& instance();
};

class InvalidAirportException : public AppError {
public:
    QString toString() const override;
};

class AirportSuspendedException : public AppError {
public:
    QString toString() const override;
};

class CoredFailure : public AppError {
public:
    enum class Kind { httpError, daemonNotRunning, capabilityMissing };
    static CoredFailure httpError(QString message, std::optional<int> code = std::nullopt);
    static CoredFailure daemonNotRunning(QString reason);
    static CoredFailure capabilityMissing();

    Kind kind() const { return m_kind; }
    std::optional<int> code() const { return m_code; }
    QString message() const { return m_message; }  // the HTTP message, or the reason
    QString kindText() const;
    QString toString() const override { return "CoredFailure(" + kindText() + ")"; }

private:
    CoredFailure(Kind kind, QString message, std::optional<int> code)
        : m_kind(kind), m_message(std::move(message)), m_code(code) {}
    Kind m_kind;
    QString m_message;
    std::optional<int> m_code;
};

class WindowsWinInetException : public AppError {
public:
    explicit WindowsWinInetException(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "WindowsWinInetException: " + m_message; }

private:
    QString m_message;
};

// The underlying socket error of a failed connection: its text and, when it has one, the OS error code.
struct SocketErrorCause {
    QString message;
    std::optional<int> osErrorCode;
};

class RhttpNetworkException : public AppError {
public:
    RhttpNetworkException(QString target, QString method, SocketErrorCause cause, bool transient)
        : m_target(std::move(target)), m_method(std::move(method)), m_cause(std::move(cause)), m_transient(transient) {}
    QString target() const { return m_target; }
    QString method() const { return m_method; }
    const SocketErrorCause& cause() const { return m_cause; }
    bool transient() const { return m_transient; }
    QString toString() const override;

private:
    QString m_target;
    QString m_method;
    SocketErrorCause m_cause;
    bool m_transient;
};

class RoutingRulesBinaryDecodeException : public AppError {
public:
    explicit RoutingRulesBinaryDecodeException(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "RoutingRulesBinaryDecodeException: " + m_message; }

private:
    QString m_message;
};

class EncryptedHttpException : public AppError {
public:
    EncryptedHttpException(QString message, int code = -1) : m_message(std::move(message)), m_code(code) {}
    QString message() const { return m_message; }
    int code() const { return m_code; }
    QString toString() const override { return QStringLiteral("EncryptedHttpException(%1): %2").arg(m_code).arg(m_message); }

private:
    QString m_message;
    int m_code;
};

class WindowsCertStoreException : public AppError {
public:
    explicit WindowsCertStoreException(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "WindowsCertStoreException: " + m_message; }

private:
    QString m_message;
};

// Text form of anything caught: an AppError's own text, else what() of a standard exception.
QString errorText(const std::exception& e);
// The same for a stored exception; "unknown error" for anything else thrown.
QString errorText(std::exception_ptr error);
