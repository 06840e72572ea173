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
};
