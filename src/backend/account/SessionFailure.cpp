#include "backend/account/SessionFailure.h"

#include <optional>

#include "backend/account/CoreApiException.h"
#include "backend/query/QueryErrors.h"
#include "foundation/CancelledError.h"
#include "foundation/Errors.h"

namespace {

// The backend's refusals of a session: the HTTP status of an unauthorised request, and its own code for a
// session it does not know (as the outer code or as the reply's inner one).
constexpr int kUnauthorisedStatus = 401;
constexpr int kBackendAuthFailedCode = 2002;

}  // namespace

SessionFailure classifySessionFailure(const std::exception& error)
{
    if (isCancelled(error))
        return SessionFailure::cancelled;
    // The backend has logged this device out: as explicit as a refusal gets.
    if (dynamic_cast<const DeviceKickedException*>(&error))
        return SessionFailure::refused;
    std::optional<int> code;
    if (const auto* api = dynamic_cast<const CoreApiException*>(&error))
        code = api->code();
    else if (const auto* http = dynamic_cast<const EncryptedHttpException*>(&error))
        code = http->code();
    if (code && (*code == kUnauthorisedStatus || *code == kBackendAuthFailedCode))
        return SessionFailure::refused;
    return SessionFailure::unreachable;
}

SessionFailure classifySessionFailure(std::exception_ptr error)
{
    if (!error)
        return SessionFailure::unreachable;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return classifySessionFailure(e);
    } catch (...) {
    }
    return SessionFailure::unreachable;
}
