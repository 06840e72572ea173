/*
 * Wraps OpenSSL for the backend protocol: AES-256-GCM under a stored master key, SHA-256 and HMAC,
 * random bytes, and RSA-OAEP decryption. The sealing and opening methods need setMasterKey first
 * and throw StateError without it; the hashing and RSA functions are static and use no instance
 * state. An RSA key arrives as raw numbers, is completed into an OpenSSL key by rsaKeyFrom, and
 * can be kept in that form through prepareRsaKey so that later decryptions skip the arithmetic.
 * OpenSSL objects are held in owning pointers, so the early returns and throws release them.
 */
#include "backend/query/CryptoService.h"

#include <memory>

#include <QStringDecoder>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "foundation/Clock.h"
#include "foundation/Log.h"

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so a unique_ptr with it stays the
// size of a plain pointer. It is called only for non-null pointers.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

const unsigned char* u8(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

// The number is freed with BN_clear_free, which wipes its memory first; this matters as d, p and q
// are secret.
Bn bn(const QByteArray& bigEndian) { return Bn(BN_bin2bn(u8(bigEndian), int(bigEndian.size()), nullptr)); }

// Builds a full RSA key (with e and the CRT values) from n, d, p and q.
Pkey rsaKeyFrom(const RsaPrivateKey& key)
{
    Bn n = bn(key.n), d = bn(key.d), p = bn(key.p), q = bn(key.q);
    BnCtx ctx(BN_CTX_new());
    // A zero prime is refused before the arithmetic, since p-1 and q-1 serve as divisors below.
    if (!n || !d || !p || !q || !ctx || BN_is_zero(p.get()) || BN_is_zero(q.get()))
        return nullptr;
    Bn one(BN_new()), pm1(BN_new()), qm1(BN_new()), phi(BN_new()), gcd(BN_new()), lambda(BN_new());
    Bn e(BN_new()), dmp1(BN_new()), dmq1(BN_new());
    BN_set_word(one.get(), 1);
    BN_sub(pm1.get(), p.get(), one.get());
    BN_sub(qm1.get(), q.get(), one.get());
    BN_mul(phi.get(), pm1.get(), qm1.get(), ctx.get());
    BN_gcd(gcd.get(), pm1.get(), qm1.get(), ctx.get());
    // lambda is the least common multiple of p-1 and q-1, taken as their product over their gcd.
    // With p=11 and q=17: 160 / 2 = 80. For d=27 the inverse modulo 80 is e=3 (3*27 = 81), while
    // modulo 160 it would be 83. A d worked out modulo 160, such as 107, also leads to 3.
    BN_div(lambda.get(), nullptr, phi.get(), gcd.get(), ctx.get());
    if (!BN_mod_inverse(e.get(), d.get(), lambda.get(), ctx.get()))
        return nullptr;
    // The CRT exponents let OpenSSL work modulo each prime instead of modulo n. In the example
    // above they are 27 mod 10 = 7 and 27 mod 16 = 11, and the coefficient below is the inverse of
    // 17 modulo 11, which is 2.
    BN_mod(dmp1.get(), d.get(), pm1.get(), ctx.get());
    BN_mod(dmq1.get(), d.get(), qm1.get(), ctx.get());
    Bn iqmp(BN_mod_inverse(nullptr, q.get(), p.get(), ctx.get()));
    if (!iqmp)
        return nullptr;

    ParamBld bld(OSSL_PARAM_BLD_new());
    // The builder keeps references to the numbers, not copies, so they must live until
    // OSSL_PARAM_BLD_to_param has run.
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* out = nullptr;
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0
        || EVP_PKEY_fromdata(pctx.get(), &out, EVP_PKEY_KEYPAIR, params.get()) <= 0)
        return nullptr;
    // EVP_PKEY_fromdata hands over a key that the caller owns; from here the smart pointer frees
    // it.
    return Pkey(out);
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. Copies of an RsaPrivateKey share it, and
// the key is freed with the last of them.
struct PreparedRsaKey {
    Pkey key;
};

void CryptoService::setMasterKey(const QByteArray& key)
{
    // The size is checked before the assignment, as AES-256 reads 32 bytes from the pointer
    // without knowing the array's length.
    if (key.size() != 32)
        throw InvalidArgumentError("Master key must be 32 bytes");
    m_masterKey = key;
}

void CryptoService::ensureReady() const
{
    if (!m_masterKey)
        throw StateError("CryptoService not initialized. Call initialize() first.");
}

QByteArray CryptoService::randomBytes(int count) const
{
    QByteArray out(count, Qt::Uninitialized);
    // The buffer starts uninitialised, so a failed fill must throw rather than return. A count of
    // 0 gives an empty array without asking the random source.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw StateError("secure random source failed");
    return out;
}

QByteArray CryptoService::sha256(const QByteArray& data)
{
    QByteArray out(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256(u8(data), size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

QString CryptoService::sha256Hex(const QByteArray& data) { return QString::fromLatin1(sha256(data).toHex()); }

QByteArray CryptoService::hmacSha256(const QByteArray& data, const QByteArray& key)
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 32;
    HMAC(EVP_sha256(), key.constData(), int(key.size()), u8(data), size_t(data.size()),
         reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
}

EncryptedPayload CryptoService::encrypt(const QByteArray& plaintext) const
{
    ensureReady();
    EncryptedPayload out;
    // Each call draws a new 12-byte IV: two messages under the same key and IV would break GCM's
    // secrecy and its tag.
    out.iv = randomBytes(12);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // GCM does not pad, so the ciphertext is as long as the plaintext and this size is enough; the
    // tag is kept apart.
    out.ciphertext.resize(plaintext.size());
    int len = 0, fin = 0;
    out.tag.resize(16);
    // The order is fixed: choose the cipher, set the IV length, then give key and IV. The tag can
    // be fetched only after the final call.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(*m_masterKey), u8(out.iv)) != 1
        || EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()), &len, u8(plaintext),
                             int(plaintext.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()) + len, &fin) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) != 1)
        throw StateError("AES-GCM encryption failed");
    out.ciphertext.resize(len + fin);
    // Microseconds to whole seconds, rounded down: 5'999'999 gives 5.
    out.timestamp = Clock::nowUs() / 1'000'000;
    return out;
}

QByteArray CryptoService::decrypt(const EncryptedPayload& payload) const
{
    ensureReady();
    // Wrong lengths are reported like a failed tag, and the check keeps the fixed 12 and 16 byte
    // reads below inside their arrays.
    if (payload.iv.size() != 12 || payload.tag.size() != 16)
        throw GcmAuthenticationError();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    QByteArray out(payload.ciphertext.size(), Qt::Uninitialized);
    int len = 0, fin = 0;
    // The control call takes a non-const pointer, so it gets a copy and the caller's payload stays
    // untouched.
    QByteArray tag = payload.tag;
    // DecryptUpdate already writes plaintext, but only the final call checks the tag. Nothing may
    // leave this method before that call succeeds; on failure the buffer goes away with the throw.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(*m_masterKey), u8(payload.iv)) != 1
        || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, u8(payload.ciphertext),
                             int(payload.ciphertext.size())) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
        throw GcmAuthenticationError();
    out.resize(len + fin);
    return out;
}

QString CryptoService::decryptToString(const EncryptedPayload& payload) const
{
    const QByteArray bytes = decrypt(payload);
    // Stateless makes a character cut off at the end an error instead of holding it back for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        throw FormatError("Invalid UTF-8 in decrypted payload");
    return text;
}

std::shared_ptr<const PreparedRsaKey> CryptoService::prepareRsaKey(const RsaPrivateKey& key)
{
    Pkey pkey = rsaKeyFrom(key);
    if (!pkey)
        return nullptr;
    auto prepared = std::make_shared<PreparedRsaKey>();
    prepared->key = std::move(pkey);
    return prepared;
}

QByteArray CryptoService::rsaOaepDecrypt(const QByteArray& ciphertext, const RsaPrivateKey& key)
{
    // Every failure logs and throws the same text, so a caller cannot tell which stage failed. The
    // lambda never returns; its return type only lets callers write "return fail()".
    auto fail = []() -> QByteArray {
        Log::info("CryptoService", "RSA-OAEP decryption failed");
        throw StateError("RSA decryption failed");
    };
    // Owns a key worked out for this call alone. A prepared key stays with its shared owner, and
    // pkey merely points to whichever is used.
    Pkey own;
    EVP_PKEY* pkey = key.prepared ? key.prepared->key.get() : nullptr;
    if (!pkey) {
        own = rsaKeyFrom(key);
        pkey = own.get();
    }
    if (!pkey)
        return fail();
    // Padding and digests are set on this context, not on the key, so a shared prepared key is
    // left as it was. SHA-256 is named because OpenSSL's OAEP default is SHA-1; data sealed with
    // other digests would not open.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0
        || EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0
        || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        return fail();
    size_t outLen = 0;
    // With a null output the call only reports the largest possible size, 256 bytes for a 2048-bit
    // key. The second call stores the true length, so a 32-byte message is cut to 32 below.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, u8(ciphertext), size_t(ciphertext.size())) <= 0)
        return fail();
    QByteArray out(qsizetype(outLen), Qt::Uninitialized);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, u8(ciphertext),
                         size_t(ciphertext.size())) <= 0)
        return fail();
    out.resize(qsizetype(outLen));
    return out;
}
