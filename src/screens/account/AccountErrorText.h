#pragma once

#include <exception>

#include <QString>

#include "screens/account/MiddlewareErrorExplainer.h"

// A failure of the account screens as one localised line: the backend's own refusal message, or what kind
// of problem it was (network, certificate, service) in the interface language. Every backend address is
// replaced by its entry label first, so no host or URL reaches the screen.
class AccountErrorText {
public:
    static QString explain(std::exception_ptr error);
    static QString explain(std::exception_ptr error, const MiddlewareErrorExplainer::Sources& sources);
    // Whether the backend may have acted although the request failed: anything but the backend's own
    // refusal (or the client's refusal of the step before sending, or a request given up at quit) leaves
    // the action's outcome unknown. A reply lost, cut part-way or timed out comes after the backend acted,
    // so such an action is read back before it is offered again, never taken as failed.
    static bool outcomeUnknown(std::exception_ptr error);
};
