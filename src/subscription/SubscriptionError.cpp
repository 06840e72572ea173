/*
 * Sorts a caught exception into one of the reasons for a failed subscription by testing its
 * runtime type.
 */
#include "subscription/SubscriptionError.h"

#include "backend/http/HttpErrors.h"
#include "foundation/Errors.h"
#include "subscription/CoreApiException.h"

// The first match wins, and each cast also accepts derived types, so a more specific type must be
// tested before its base.
SubscriptionError::Reason SubscriptionError::reasonOf(const std::exception& error)
{
    // An error that already carries a reason keeps it.
    if (const auto* own = dynamic_cast<const SubscriptionError*>(&error))
        return own->reason();
    if (dynamic_cast<const BodyTooLargeError*>(&error))
        return Reason::tooLarge;
    if (dynamic_cast<const BodyCutShortError*>(&error))
        return Reason::cutShort;
    if (dynamic_cast<const TimeoutError*>(&error))
        return Reason::timedOut;
    // A reply that is no readable document (malformed, or nested past the reading limit) holds no subscription.
    if (dynamic_cast<const FormatError*>(&error))
        return Reason::wrongType;
    if (dynamic_cast<const CoreApiException*>(&error) || dynamic_cast<const EncryptedHttpException*>(&error))
        return Reason::refused;
    if (dynamic_cast<const SocketError*>(&error) || dynamic_cast<const TlsError*>(&error)
        || dynamic_cast<const RhttpNetworkException*>(&error))
        return Reason::network;
    // Anything unmatched ends here, for example a std::bad_alloc.
    return Reason::unavailable;
}
