#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "backend/query/CryptoService.h"

struct RsaPublicKey {
    QByteArray n;  // unsigned big-endian, no sign byte
    QByteArray e;
    bool operator==(const RsaPublicKey&) const = default;
};

// The key pair through which the backend hands over the master key.
struct RsaKeyPair {
    RsaPublicKey publicKey;
    RsaPrivateKey privateKey;
};

// Codecs of the key exchange: the X.509 SubjectPublicKeyInfo DER of the public key, and the private-key
// blob ("v2": version byte, four length-prefixed integers n, d, p, q, then an HMAC-SHA256 tag).
namespace rsakeys {

QByteArray encodeSpki(const RsaPublicKey& key);
QString encodeSpkiBase64(const RsaPublicKey& key);
RsaPublicKey decodeSpki(const QByteArray& der);  // InvalidArgumentError with the step that failed

QString encodePrivateKeyBlob(const RsaPrivateKey& key, const QByteArray& tagKey);

// Reads a blob in either layout. A v2 blob's tag is checked against each key of tagKeys in turn (all 32
// bytes compared without stopping early); usedTagKey, when given, receives the index of the one that matched.
RsaPrivateKey decodePrivateKeyBlob(const QString& base64, const QList<QByteArray>& tagKeys, int* usedTagKey = nullptr);

// RSA-2048, public exponent 65537, from OpenSSL's generator. Blocking: call it on a worker.
RsaKeyPair generateRsaKeyPair();

}  // namespace rsakeys
