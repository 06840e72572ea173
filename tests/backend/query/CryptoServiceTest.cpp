/*
 * Checks CryptoService from three sides: published vectors for the hashes and GCM, round trips for
 * its own encryption, and an RSA message sealed directly with OpenSSL in the backend's role. The
 * two helpers supply that last part, one exporting key numbers as bytes and the other encrypting.
 * Failure paths are tested alongside, because callers depend on the exception type and, in places,
 * its exact text.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "backend/query/CryptoService.h"

namespace {

// Returns one number of the key as big-endian bytes without leading zeros, so the length follows
// the value and not the key size.
QByteArray bnBytes(EVP_PKEY* key, const char* name)
{
    BIGNUM* b = nullptr;
    // With b null, OpenSSL allocates the number itself, and the caller has to free it.
    EVP_PKEY_get_bn_param(key, name, &b);
    QByteArray out(BN_num_bytes(b), Qt::Uninitialized);
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(b);
    return out;
}

// Encrypts with the public half of the key. With a 2048-bit key and SHA-256, OAEP takes at most
// 256 - 2 * 32 - 2 = 190 bytes, so a 32-byte master key fits.
QByteArray oaepEncrypt(EVP_PKEY* key, const QByteArray& plain)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    // Both digests are set explicitly because OpenSSL's OAEP default is SHA-1; a mismatch with the
    // decrypting side in either one makes decryption fail.
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    size_t len = 0;
    // A null output buffer only asks for the largest possible size; the second call encrypts and
    // sets len to the size written.
    EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(plain.data()), size_t(plain.size()));
    QByteArray out(qsizetype(len), Qt::Uninitialized);
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(plain.data()), size_t(plain.size()));
    EVP_PKEY_CTX_free(ctx);
    out.resize(qsizetype(len));
    return out;
}

}  // namespace

// The message comes first and the key second in hmacSha256; swapping them still compiles but gives
// another digest.
TEST(CryptoService, HashesMatchTheStandardVectors)
{
    EXPECT_EQ(CryptoService::sha256("abc").toHex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(CryptoService::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231 test cases 1 and 2.
    EXPECT_EQ(CryptoService::hmacSha256("Hi There", QByteArray(20, '\x0b')).toHex(),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(CryptoService::hmacSha256("what do ya want for nothing?", "Jefe").toHex(),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoService, GcmRoundTripUsesFreshIvsAndRefusesAlteredPayloads)
{
    CryptoService crypto;
    // Without a master key, encryption must throw rather than produce a payload.
    EXPECT_THROW(crypto.encrypt("x"), StateError);
    crypto.setMasterKey(QByteArray(32, '\x42'));
    // The text holds non-ASCII characters, so the round trip also covers the conversion between
    // QString and bytes.
    const EncryptedPayload a = crypto.encryptString(QString::fromUtf8("{\"a\":\"机场\"}"));
    const EncryptedPayload b = crypto.encryptString(QString::fromUtf8("{\"a\":\"机场\"}"));
    EXPECT_EQ(a.iv.size(), 12);
    EXPECT_EQ(a.tag.size(), 16);
    // Equal plaintexts must get different IVs: reusing one under the same key breaks GCM's secrecy
    // and its authentication.
    EXPECT_NE(a.iv, b.iv);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    EXPECT_EQ(crypto.decryptToString(a), QString::fromUtf8("{\"a\":\"机场\"}"));

    // The change is made on a copy, since a is needed unaltered for the wrong-key check at the
    // end.
    EncryptedPayload flipped = a;
    flipped.tag[0] = char(flipped.tag[0] ^ 0x01);
    EXPECT_THROW(crypto.decrypt(flipped), GcmAuthenticationError);

    // GCM adds no padding, so an empty plaintext has an empty ciphertext; the payload must still
    // decrypt.
    const EncryptedPayload empty = crypto.encrypt({});
    EXPECT_TRUE(empty.ciphertext.isEmpty());
    EXPECT_TRUE(crypto.decrypt(empty).isEmpty());

    CryptoService other;
    other.setMasterKey(QByteArray(32, '\x43'));
    EXPECT_THROW(other.decrypt(a), GcmAuthenticationError);
}

// A round trip alone would pass if encrypt and decrypt shared the same mistake; a fixed answer
// ties decryption to the standard.
TEST(CryptoService, KnownAnswerForGcmDecryption)
{
    // NIST GCM test vector (AES-256, 96-bit IV, test case 16 without associated data is not published,
    // so this one is case 14: zero key, zero IV, one zero block).
    CryptoService crypto;
    crypto.setMasterKey(QByteArray(32, '\0'));
    EncryptedPayload p;
    p.iv = QByteArray(12, '\0');
    p.ciphertext = QByteArray::fromHex("cea7403d4d606b6e074ec5d3baf39d18");
    p.tag = QByteArray::fromHex("d0d1c8a799996bf0265b98b5d48ab919");
    EXPECT_EQ(crypto.decrypt(p), QByteArray(16, '\0'));
}

TEST(CryptoService, WrongKeyLengthKeepsTheEarlierKey)
{
    CryptoService crypto;
    crypto.setMasterKey(QByteArray(32, '\x01'));
    const EncryptedPayload p = crypto.encrypt("keep");
    // One byte short, one byte long and empty: each must be refused with the same message.
    for (int n : {31, 33, 0}) {
        try {
            crypto.setMasterKey(QByteArray(n, '\x02'));
            ADD_FAILURE() << n;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(e.message(), "Master key must be 32 bytes");
        }
    }
    // Decrypting the earlier payload proves the first key is still in use; a replaced or cleared
    // key could not pass the tag check.
    EXPECT_EQ(crypto.decrypt(p), QByteArray("keep"));
}

TEST(CryptoService, RsaOaepSha256DecryptsWhatTheBackendSends)
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    // The order is modulus, private exponent, then the two primes.
    const RsaPrivateKey priv{bnBytes(key, OSSL_PKEY_PARAM_RSA_N), bnBytes(key, OSSL_PKEY_PARAM_RSA_D),
                             bnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1), bnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2)};
    const QByteArray master(32, '\x5a');
    const QByteArray sealed = oaepEncrypt(key, master);
    EXPECT_EQ(CryptoService::rsaOaepDecrypt(sealed, priv), master);

    QByteArray broken = sealed;
    // One flipped bit spoils the whole RSA block, and the failure must surface as the one general
    // message, not as wrong bytes.
    broken[10] = char(broken[10] ^ 0x20);
    try {
        CryptoService::rsaOaepDecrypt(broken, priv);
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "RSA decryption failed");
    }
    // priv holds byte copies of the numbers, so the OpenSSL key is owned and freed here.
    EVP_PKEY_free(key);
}
