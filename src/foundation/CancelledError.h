#pragma once

#include <exception>

#include "foundation/Errors.h"

// Work given up on purpose, not failed: a request still in flight when the client quits. Callers treat it as
// "no result": no error shown, no crash report, no retry, no failover, nothing recorded against the peer.
class CancelledError : public AppError {
public:
    explicit CancelledError(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return "CancelledException: " + m_message; }

private:
    QString m_message;
};

inline bool isCancelled(const std::exception& error) { return dynamic_cast<const CancelledError*>(&error) != nullptr; }

// Whether the exception is a CancelledError (an empty pointer is not).
inline bool isCancelled(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
        return true;
    } catch (...) {
        return false;
    }
}
