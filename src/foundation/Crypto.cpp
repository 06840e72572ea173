/*
 * Wraps one-shot OpenSSL calls so that callers pass and receive Qt byte arrays. Results go into
 * buffers sized beforehand, and a failing OpenSSL call throws, except in decryption, which answers
 * with an empty optional. Encryption and decryption share one layout, the ciphertext followed by
 * its tag; the nonce is not part of it, so the caller has to keep it for decryption. No state is
 * kept between calls.
 */
#include "foundation/Crypto.h"

#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace {
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
constexpr int kTagLength = 16;

// Only reinterprets the pointer: nothing is copied, so the result is usable only while b lives
// unchanged.
const unsigned char* u(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }
}  // namespace

namespace crypto {

QByteArray randomBytes(int count)
{
    QByteArray out(count, '\0');
    // A count of zero skips the generator and yields an empty array.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw std::runtime_error("secure random source failed");
    return out;
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray out(SHA256_DIGEST_LENGTH, '\0');
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()), &len,
                   EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return out;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data)
{
    QByteArray out(32, '\0');
    unsigned int len = 0;
    // Gives HMAC a non-null pointer for an empty key or message; the length passed is still 0, so
    // this byte is not read.
    static const unsigned char empty = 0;
    if (!HMAC(EVP_sha256(), key.isEmpty() ? &empty : u(key), int(key.size()), data.isEmpty() ? &empty : u(data),
              size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()), &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int length)
{
    QByteArray out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), u(salt), int(salt.size()), iterations,
                          EVP_sha256(), length, reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

QByteArray aesGcmEncrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext)
{
    // May start uninitialised because the call below fills all of it or throws: 100 plaintext
    // bytes give 116, and an empty plaintext gives the 16 tag bytes alone.
    QByteArray out(plaintext.size() + kTagLength, Qt::Uninitialized);
    aesGcmEncryptInto(key, nonce, plaintext, out.data());
    return out;
}

// A nonce must not be used twice with the same key, since GCM loses both secrecy and authenticity
// then; nothing here checks for it.
void aesGcmEncryptInto(const QByteArray& key, const QByteArray& nonce, QByteArrayView plaintext, char* out)
{
    // OpenSSL gets the key as a bare pointer and reads 32 bytes from it, so the length has to be
    // checked here.
    if (key.size() != 32)
        throw std::runtime_error("AES-256-GCM needs a 32-byte key");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The order matters: choose the cipher, set the nonce length, and only then hand over key and
    // nonce, which are read at that length.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1)
        throw std::runtime_error("AES-GCM set-up failed");
    auto* o = reinterpret_cast<unsigned char*>(out);
    const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
    int len = 0;
    if (!plaintext.isEmpty() && EVP_EncryptUpdate(ctx.get(), o, &len, in, int(plaintext.size())) != 1)
        throw std::runtime_error("AES-GCM encryption failed");
    int fin = 0;
    // GCM adds no padding, so this writes no bytes, but it completes the tag that is fetched next.
    if (EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1)
        throw std::runtime_error("AES-GCM encryption failed");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, o + plaintext.size()) != 1)
        throw std::runtime_error("AES-GCM tag failed");
}

std::optional<QByteArray> aesGcmDecrypt(const QByteArray& key, const QByteArray& nonce, QByteArrayView sealed)
{
    // The size check also keeps n below from going negative; exactly 16 bytes is valid and stands
    // for an empty plaintext.
    if (key.size() != 32 || nonce.isEmpty() || sealed.size() < kTagLength)
        return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1)
        return std::nullopt;
    const qsizetype n = sealed.size() - kTagLength;
    QByteArray out(n, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    if (n > 0 && EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(sealed.data()), int(n)) != 1)
        return std::nullopt;
    QByteArray tag = sealed.last(kTagLength).toByteArray();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) != 1)
        return std::nullopt;
    int fin = 0;
    // The tag is compared here, so until this succeeds the decrypted bytes are unverified; on
    // failure they are wiped and not returned.
    if (EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
        wipe(out);
        return std::nullopt;
    }
    return out;
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    // Differences are collected without an early exit, so the time does not show where the arrays
    // differ; only unequal lengths return at once.
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
}

}  // namespace crypto
