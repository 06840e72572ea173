/*
 * Converts RSA keys to the bytes that are exchanged or stored, and back. Small DER helpers build
 * the public key from the inside out, each wrapper measuring the content it is given, while a
 * cursor walks the same nesting from the outside in. The private key has a flat layout of its own,
 * whose tag, where the layout has one, is checked before the integers are parsed. Malformed input
 * ends in an exception.
 */
#include "backend/query/RsaKeyPair.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "foundation/Errors.h"

namespace rsakeys {

namespace {

// A length below 128 is its own byte; from 128 on, a first byte of 0x80 plus the count of length
// bytes goes ahead of them. A length of 266 (0x10a) gives 82 01 0a.
QByteArray derLength(qsizetype len)
{
    QByteArray out;
    if (len < 128) {
        out.append(char(len));
    } else if (len < 256) {
        out.append(char(0x81)).append(char(len));
    } else if (len < 65536) {
        out.append(char(0x82)).append(char(len >> 8)).append(char(len & 0xff));
    } else {
        out.append(char(0x83)).append(char((len >> 16) & 0xff)).append(char((len >> 8) & 0xff)).append(char(len & 0xff));
    }
    return out;
}

QByteArray tlv(char tag, const QByteArray& content) { return QByteArray(1, tag) + derLength(content.size()) + content; }

// DER integers are signed and minimal: spare leading zeros go, then one zero returns if the top
// bit is set, or the value would read as negative. 00 80 becomes 80, then 00 80 again, written as
// 02 02 00 80; an empty value is written as zero.
QByteArray derInteger(QByteArray value)
{
    while (value.size() > 1 && value[0] == '\0')
        value.remove(0, 1);
    if (value.isEmpty())
        value = QByteArray(1, '\0');
    if (quint8(value[0]) & 0x80)
        value.prepend('\0');
    return tlv(0x02, value);
}

// Keeps a reference, so the byte array must outlive the cursor. After expect() the position is at
// the first content byte; the caller steps over the content or reads into it.
struct DerCursor {
    const QByteArray& bytes;
    qsizetype pos = 0;

    // Reads one tag and its length; answers the content length, or throws with the given message.
    qsizetype expect(char tag, const char* message)
    {
        if (pos >= bytes.size() || bytes[pos] != tag)
            throw InvalidArgumentError(message);
        ++pos;
        if (pos >= bytes.size())
            throw InvalidArgumentError(message);
        qsizetype len = quint8(bytes[pos++]);
        if (len & 0x80) {
            const int count = int(len & 0x7f);
            // Zero length bytes would be the indefinite form, which DER forbids, and three is the
            // most that derLength writes.
            if (count == 0 || count > 3 || pos + count > bytes.size())
                throw InvalidArgumentError(message);
            len = 0;
            for (int i = 0; i < count; ++i)
                len = (len << 8) | quint8(bytes[pos++]);
        }
        if (pos + len > bytes.size())
            throw InvalidArgumentError(message);
        return len;
    }

    QByteArray integer(const char* message)
    {
        const qsizetype len = expect(0x02, message);
        QByteArray v = bytes.mid(pos, len);
        pos += len;
        while (v.size() > 1 && v[0] == '\0')
            v.remove(0, 1);
        return v;
    }
};

void putU32(QByteArray& out, quint32 v)
{
    out.append(char(v >> 24)).append(char((v >> 16) & 0xff)).append(char((v >> 8) & 0xff)).append(char(v & 0xff));
}

QByteArray stripZeros(QByteArray v)
{
    while (v.size() > 1 && v[0] == '\0')
        v.remove(0, 1);
    return v;
}

bool productMatches(const RsaPrivateKey& key)
{
    auto toBn = [](const QByteArray& b) {
        return BN_bin2bn(reinterpret_cast<const unsigned char*>(b.constData()), int(b.size()), nullptr);
    };
    BIGNUM *n = toBn(key.n), *p = toBn(key.p), *q = toBn(key.q), *pq = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    // A zero modulus is refused separately, since a zero factor would satisfy the product.
    const bool ok = n && p && q && pq && ctx && BN_mul(pq, p, q, ctx) && BN_cmp(pq, n) == 0 && !BN_is_zero(n);
    BN_free(n);
    BN_free(p);
    BN_free(q);
    BN_free(pq);
    BN_CTX_free(ctx);
    return ok;
}

QByteArray bnParam(EVP_PKEY* key, const char* name)
{
    // Starting from null makes OpenSSL allocate the number, which is then ours to free; it is
    // wiped first because d, p and q pass through here too.
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &b) != 1)
        throw StateError("RSA key generation failed");
    QByteArray out(BN_num_bytes(b), Qt::Uninitialized);
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
    BN_clear_free(b);
    return out;
}

}  // namespace

QByteArray encodeSpki(const RsaPublicKey& key)
{
    static const QByteArray algorithm = QByteArray::fromHex("300d06092a864886f70d0101010500");
    const QByteArray rsaKey = tlv(0x30, derInteger(key.n) + derInteger(key.e));
    // The leading zero byte of a BIT STRING says that no bits of its last byte are unused. With a
    // 256-byte modulus whose top bit is set and exponent 65537, the integers take 261 and 5 bytes,
    // so the inner sequence holds 266.
    const QByteArray bitString = tlv(0x03, QByteArray(1, '\0') + rsaKey);
    return tlv(0x30, algorithm + bitString);
}

QString encodeSpkiBase64(const RsaPublicKey& key) { return QString::fromLatin1(encodeSpki(key).toBase64()); }

RsaPublicKey decodeSpki(const QByteArray& der)
{
    DerCursor c{der};
    c.expect(0x30, "Invalid SPKI: expected SEQUENCE");
    const qsizetype algLen = c.expect(0x30, "Invalid SPKI: expected AlgorithmIdentifier");
    c.pos += algLen;
    const qsizetype bitLen = c.expect(0x03, "Invalid SPKI: expected BIT STRING");
    if (bitLen < 1)
        throw InvalidArgumentError("Invalid SPKI: expected BIT STRING");
    c.pos += 1;
    c.expect(0x30, "Invalid SPKI: expected RSAPublicKey SEQUENCE");
    RsaPublicKey key;
    key.n = c.integer("Invalid SPKI: expected modulus INTEGER");
    key.e = c.integer("Invalid SPKI: expected exponent INTEGER");
    return key;
}

QString encodePrivateKeyBlob(const RsaPrivateKey& key, const QByteArray& tagKey)
{
    QByteArray blob(1, '\x02');
    for (const QByteArray* part : {&key.n, &key.d, &key.p, &key.q}) {
        const QByteArray v = stripZeros(*part);
        putU32(blob, quint32(v.size()));
        blob.append(v);
    }
    // The tag covers the version byte and the lengths as well as the integers, so it has to be
    // computed last.
    blob.append(CryptoService::hmacSha256(blob, tagKey));
    return QString::fromLatin1(blob.toBase64());
}

RsaPrivateKey decodePrivateKeyBlob(const QString& base64, const QList<QByteArray>& tagKeys, int* usedTagKey)
{
    const QByteArray blob = QByteArray::fromBase64(base64.toLatin1());
    if (blob.isEmpty())
        throw InvalidArgumentError("Empty private key data");
    qsizetype pos = 0;
    qsizetype end = blob.size();
    // A blob that starts with another byte is read as the untagged layout, its first length at
    // offset 0; usedTagKey is then left as the caller set it.
    if (blob[0] == '\x02') {
        if (blob.size() < 33)
            throw InvalidArgumentError("Private key too short for v2");
        // Parsing stops where the tag begins, so no length can reach into it.
        end = blob.size() - 32;
        const QByteArray body = blob.left(end);
        const QByteArray tag = blob.mid(end);
        int matched = -1;
        for (int k = 0; k < tagKeys.size() && matched < 0; ++k) {
            const QByteArray expected = CryptoService::hmacSha256(body, tagKeys[k]);
            unsigned char diff = 0;
            for (int i = 0; i < 32; ++i)
                diff |= quint8(expected[i]) ^ quint8(tag[i]);
            if (diff == 0)
                matched = k;
        }
        if (matched < 0)
            throw StateError("Private key integrity check failed (HMAC mismatch)");
        if (usedTagKey)
            *usedTagKey = matched;
        pos = 1;
    }
    RsaPrivateKey key;
    for (QByteArray* part : {&key.n, &key.d, &key.p, &key.q}) {
        if (pos + 4 > end)
            throw InvalidArgumentError("Private key data truncated");
        const quint32 len = (quint32(quint8(blob[pos])) << 24) | (quint32(quint8(blob[pos + 1])) << 16)
                            | (quint32(quint8(blob[pos + 2])) << 8) | quint32(quint8(blob[pos + 3]));
        pos += 4;
        if (qsizetype(len) > end - pos)
            throw InvalidArgumentError("Private key data truncated");
        *part = blob.mid(pos, qsizetype(len));
        pos += qsizetype(len);
    }
    // Runs for both layouts; for the untagged one it is the only check that ties the integers
    // together.
    if (!productMatches(key))
        throw InvalidArgumentError("Private key factors do not match the modulus");
    return key;
}

RsaKeyPair generateRsaKeyPair()
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key)
        throw StateError("RSA key generation failed");
    RsaKeyPair pair;
    try {
        pair.publicKey = {bnParam(key, OSSL_PKEY_PARAM_RSA_N), bnParam(key, OSSL_PKEY_PARAM_RSA_E)};
        pair.privateKey = {pair.publicKey.n, bnParam(key, OSSL_PKEY_PARAM_RSA_D),
                           bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1), bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2)};
    } catch (...) {
        // bnParam can throw, and no owner object holds the OpenSSL key, so both ways out free it
        // by hand.
        EVP_PKEY_free(key);
        throw;
    }
    EVP_PKEY_free(key);
    return pair;
}

}  // namespace rsakeys
