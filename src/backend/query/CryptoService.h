#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

#include "foundation/Errors.h"

// One sealed query payload: AES-256-GCM ciphertext (without its tag), the 12-byte IV, the 16-byte tag and
// the Unix second it was made.
struct EncryptedPayload {
    QByteArray ciphertext;
    QByteArray iv;
    QByteArray tag;
    qint64 timestamp = 0;
};

// RSA private key material as the key manager keeps it: modulus, private exponent and the two primes,
// unsigned big-endian.
struct RsaPrivateKey {
    QByteArray n;
    QByteArray d;
    QByteArray p;
    QByteArray q;
};

// The GCM tag did not verify: the payload was altered or sealed under another key.
class GcmAuthenticationError : public AppError {
public:
    QString toString() const override { return QStringLiteral("AES-GCM authentication failed"); }
};

// The primitives of the backend protocol. Each owner (the encrypted transport, the key manager, the device
// manager) holds its own instance; only the transport's is given a master key.
class CryptoService {
public:
    CryptoService() = default;

    void setMasterKey(const QByteArray& key);  // exactly 32 bytes; a wrong length keeps the earlier key
    bool initialized() const { return m_masterKey.has_value(); }
    void ensureReady() const;

    QByteArray randomBytes(int count) const;
    QByteArray randomKey() const { return randomBytes(32); }

    static QByteArray sha256(const QByteArray& data);
    static QByteArray hmacSha256(const QByteArray& data, const QByteArray& key);
    // Lowercase hexadecimal SHA-256: the key hash and request-signing key derived from a master key.
    static QString sha256Hex(const QByteArray& data);

    EncryptedPayload encrypt(const QByteArray& plaintext) const;
    EncryptedPayload encryptString(const QString& text) const { return encrypt(text.toUtf8()); }
    QByteArray decrypt(const EncryptedPayload& payload) const;
    QString decryptToString(const EncryptedPayload& payload) const;  // strict UTF-8

    static QByteArray rsaOaepDecrypt(const QByteArray& ciphertext, const RsaPrivateKey& key);

private:
    std::optional<QByteArray> m_masterKey;
};
