/*
 * Keeps one user name and password pair in secure storage and makes it on demand. getOrCreate()
 * asks read() first and falls back to regenerate(), which encodes random bytes as text and stores
 * both values before returning them. The object keeps no copy of the credentials, so each request
 * goes to the store.
 */
#include "foundation/LanProxyCreds.h"

#include <exception>

#include "foundation/Crypto.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureStorage.h"
#include "foundation/ServiceSlot.h"

namespace {
constexpr const char* kTag = "LanProxyCreds";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}  // namespace

LanProxyCreds::LanProxyCreds() = default;

LanProxyCreds::LanProxyCreds(SecureStorage* storage) : m_storage(storage) {}

LanProxyCreds& LanProxyCreds::instance() { return ServiceSlot<LanProxyCreds>::get(); }

SecureStorage& LanProxyCreds::storage() { return m_storage ? *m_storage : SecureStorage::instance(); }

// The lowest `bits` bits of buffer are the ones not yet written, 12 at most, so whatever the shift
// pushes out of 32 bits was already used. Sixteen bytes give 128 bits: 25 characters take 125, and
// the last 3 are shifted left by 2 to fill the 26th.
QString LanProxyCreds::base32NoPad(const QByteArray& bytes)
{
    QString out;
    quint32 buffer = 0;
    int bits = 0;
    for (char c : bytes) {
        buffer = (buffer << 8) | quint8(c);
        bits += 8;
        while (bits >= 5) {
            out += QChar(kAlphabet[(buffer >> (bits - 5)) & 0x1F]);
            bits -= 5;
        }
    }
    if (bits > 0)
        out += QChar(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
    return out;
}

QString LanProxyCreds::generatePassword()
{
    QByteArray bytes;
    for (int i = 0; i < 16; ++i)
        bytes += crypto::randomBytes(1);
    const QString pass = base32NoPad(bytes);
    crypto::wipe(bytes);
    return pass;
}

QCoro::Task<std::optional<LanProxyCredentials>> LanProxyCreds::read()
{
    try {
        const auto user = co_await storage().read(kUserKey);
        const auto pass = co_await storage().read(kPassKey);
        // Half a pair counts as none, so the caller never gets a name without a password.
        if (!user || user->isEmpty() || !pass || pass->isEmpty())
            co_return std::nullopt;
        co_return LanProxyCredentials{*user, *pass};
    } catch (const std::exception& e) {
        Log::info(kTag, "read failed: " + errorText(e));
        co_return std::nullopt;
    }
}

QCoro::Task<LanProxyCredentials> LanProxyCreds::getOrCreate()
{
    if (auto existing = co_await read())
        co_return *existing;
    co_return co_await regenerate();
}

QCoro::Task<LanProxyCredentials> LanProxyCreds::regenerate()
{
    const QString pass = generatePassword();
    // The name is a constant, so an older password still matches it if the second write throws.
    co_await storage().write(kUserKey, kUser);
    co_await storage().write(kPassKey, pass);
    Log::info(kTag, QStringLiteral("credentials regenerated (user=%1, pass=<redacted %2 chars>)").arg(kUser).arg(pass.size()));
    co_return LanProxyCredentials{kUser, pass};
}
