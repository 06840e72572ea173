#pragma once

#include <QString>

#include "foundation/Errors.h"

// A call made in a state the native core binding does not allow (not initialised, a capability the core
// lacks). These are programming errors, not user-facing; the text names what to check first.
class CoreStateError : public AppError {
public:
    explicit CoreStateError(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "Bad state: " + m_message; }

private:
    QString m_message;
};
