/*
 * Checks the RSA key codecs: public keys as SPKI DER, private keys as a base64 blob whose tag
 * depends on a caller-supplied key. Fixed bytes pin the encoding and the error texts, and a
 * generated pair covers the round trip. StateError means no supplied key fits the tag;
 * InvalidArgumentError means malformed contents.
 */
#include <gtest/gtest.h>

#include "backend/query/RsaKeyPair.h"
#include "foundation/Errors.h"

using namespace rsakeys;

TEST(RsaKeyCodecs, SpkiIsMinimalDerWithASignByteWhereNeeded)
{
    const RsaPublicKey key{QByteArray::fromHex("00c1"), QByteArray::fromHex("010001")};
    // SEQUENCE { AlgorithmIdentifier rsaEncryption NULL, BIT STRING { 00, SEQUENCE { INTEGER 00c1, INTEGER 010001 } } }
    EXPECT_EQ(encodeSpki(key).toHex(), "301d300d06092a864886f70d0101010500030c003009"
                                       "020200c10203010001");
    // The encoder keeps the 00 that stops c1, whose top bit is set, from reading as negative; the
    // decoder strips it, so 00c1 comes back as c1.
    EXPECT_EQ(decodeSpki(encodeSpki(key)), (RsaPublicKey{QByteArray::fromHex("c1"), QByteArray::fromHex("010001")}));

    struct Bad { QByteArray der; const char* message; };
    // Rows follow the order of parsing: each input gets past the earlier checks and stops at the
    // one it names.
    const Bad bad[] = {
        {QByteArray::fromHex("31"), "Invalid SPKI: expected SEQUENCE"},
        {QByteArray::fromHex("3003020100"), "Invalid SPKI: expected AlgorithmIdentifier"},
        {QByteArray::fromHex("30053000040100"), "Invalid SPKI: expected BIT STRING"},
        {QByteArray::fromHex("300630000302003100"), "Invalid SPKI: expected RSAPublicKey SEQUENCE"},
        {QByteArray::fromHex("3008300003040030020400"), "Invalid SPKI: expected modulus INTEGER"},
        {QByteArray::fromHex("300c30000308003005020101" "0400"), "Invalid SPKI: expected exponent INTEGER"},
    };
    for (const auto& b : bad) {
        try {
            decodeSpki(b.der);
            ADD_FAILURE() << b.message;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(e.message().toStdString(), b.message);
        }
    }
}

TEST(RsaKeyCodecs, GeneratedPairRoundTripsThroughSpkiAndBlob)
{
    const RsaKeyPair pair = generateRsaKeyPair();
    EXPECT_EQ(pair.publicKey.e.toHex(), "010001");
    EXPECT_TRUE(encodeSpkiBase64(pair.publicKey).startsWith("MII"));
    EXPECT_EQ(decodeSpki(encodeSpki(pair.publicKey)), pair.publicKey);

    const QByteArray stable(32, '\x11'), other(32, '\x22');
    const QString blob = encodePrivateKeyBlob(pair.privateKey, stable);
    int used = -1;
    const RsaPrivateKey back = decodePrivateKeyBlob(blob, {other, stable}, &used);
    // The position of the key that fitted: other at 0 fails, stable at 1 matches.
    EXPECT_EQ(used, 1);
    EXPECT_EQ(back.n, pair.privateKey.n);
    EXPECT_EQ(back.d, pair.privateKey.d);
    EXPECT_THROW(decodePrivateKeyBlob(blob, {other}), StateError);

    // The older layout has no version byte and no tag.
    QByteArray legacy = QByteArray::fromBase64(blob.toLatin1());
    // Cutting 1 version byte and 32 tag bytes, 33 in total, leaves the bare fields, which decode
    // with an empty key list.
    legacy = legacy.mid(1, legacy.size() - 33);
    EXPECT_EQ(decodePrivateKeyBlob(QString::fromLatin1(legacy.toBase64()), {}).q, pair.privateKey.q);

    // Swapped primes still multiply to n; a wrong prime does not.
    RsaPrivateKey wrong = pair.privateKey;
    // The blob is encoded again with stable, so its tag fits and the refusal has to come from the
    // primes.
    wrong.p = wrong.d;
    EXPECT_THROW(decodePrivateKeyBlob(encodePrivateKeyBlob(wrong, stable), {stable}), InvalidArgumentError);
}

TEST(RsaKeyCodecs, BlobLengthLimits)
{
    try {
        // One byte short, since the version byte and the 32-byte tag alone take 33.
        decodePrivateKeyBlob(QString::fromLatin1(QByteArray(32, '\x02').toBase64()), {});
        ADD_FAILURE();
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(e.message(), "Private key too short for v2");
    }
    // 33 bytes pass the length check and then fail on the tag.
    EXPECT_THROW(decodePrivateKeyBlob(QString::fromLatin1(QByteArray(33, '\x02').toBase64()), {QByteArray(32, 'k')}),
                 StateError);
    try {
        decodePrivateKeyBlob("", {});
        ADD_FAILURE();
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(e.message(), "Empty private key data");
    }
    // A length prefix that runs past the end is refused, not read out of bounds.
    EXPECT_THROW(decodePrivateKeyBlob(QString::fromLatin1(QByteArray::fromHex("00ffffffff01").toBase64()), {}),
                 InvalidArgumentError);
}
