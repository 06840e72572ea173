#pragma once

#include "foundation/Errors.h"

// Why a node's outbound entry could not be built: a subscription value of the wrong kind under a key
// the builder takes as a text or an integer (typeError), or vesprin TLS material that does not validate
// (formatError). Subscription data is outside input, so this is an ordinary, caught failure: the
// connect or latency test of that node fails with message() and nothing else is affected.
class OutboundBuildError : public AppError {
public:
    enum class Kind { typeError, formatError };

    OutboundBuildError(Kind kind, QString message) : m_kind(kind), m_message(std::move(message)) {}
    static OutboundBuildError typeError(QString message) { return {Kind::typeError, std::move(message)}; }
    static OutboundBuildError formatError(QString message) { return {Kind::formatError, std::move(message)}; }

    Kind kind() const { return m_kind; }
    QString message() const { return m_message; }
    QString toString() const override
    {
        return (m_kind == Kind::typeError ? "TypeError: " : "FormatException: ") + m_message;
    }

private:
    Kind m_kind;
    QString m_message;
};
