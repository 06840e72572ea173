#pragma once

#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "foundation/Errors.h"
#include "foundation/Json.h"
#include "screens/account/DesktopQrLoginClient.h"

// One input of each account-screen fuzz target; the fuzzers call them and account_tests replays their
// corpora through them.
namespace accountFuzzing {

// The desktop QR login's replies (the session it opens with the QR code's payload, and its status): the
// body opens to an object or is refused with a named error.
inline void qrLoginReply(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        if (!DesktopQrLoginClient::unwrapEnvelope(body).is_object())
            std::abort();
    } catch (const AppError&) {
    }
}

}  // namespace accountFuzzing
