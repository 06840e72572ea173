#pragma once

#include <exception>

#include "foundation/Errors.h"

// A failed fetch of the subscription, with what kind of failure it was, so that a screen can tell the user
// in their language what happened and what would help. The text form is the general error's ("Exception:
// " and the message, the inner failure's text included) and goes to the log only.
class SubscriptionError : public GeneralError {
public:
    enum class Reason {
        tooLarge,     // larger than the client accepts (a reply or text over its cap)
        cutShort,     // the server stopped sending before the reply was complete
        timedOut,     // nothing or too little arrived within the time limit
        wrongType,    // the backend's answer holds no subscription text
        unavailable,  // not loaded now (download failed, rate limited, waiting out a back-off)
        refused,      // the backend refused the request: the cause carries its own message
        network,      // the connection failed: the cause says how
    };

    SubscriptionError(Reason reason, QString message, std::exception_ptr cause = nullptr)
        : GeneralError(std::move(message)), m_reason(reason), m_cause(std::move(cause))
    {
    }
    Reason reason() const { return m_reason; }
    // The failure this one reports, when there was one.
    std::exception_ptr cause() const { return m_cause; }

    // The kind of any failure met while fetching the subscription.
    static Reason reasonOf(const std::exception& error);

private:
    Reason m_reason;
    std::exception_ptr m_cause;
};
