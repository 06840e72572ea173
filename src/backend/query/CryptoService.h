#pragma once

#include <memory>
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

// The TLS library's form of an RSA private key (its public exponent and CRT values worked out), made once
// per key by CryptoService::prepareRsaKey.
struct PreparedRsaKey;

// RSA private key material as the key manager keeps it: modulus, private exponent and the two primes,
// unsigned big-endian; and, once made, the library's form of it, shared by the copies of the key.
struct RsaPrivateKey {
    QByteArray n;
    QByteArray d;
    QByteArray p;
    QByteArray q;
    std::shared_ptr<const PreparedRsaKey> prepared;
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

    // The key's prepared form: working it out costs about a millisecond, so the key manager prepares its key
    // on a worker while the exchange is on the wire. Blocking; none when the material does not make a key.
    static std::shared_ptr<const PreparedRsaKey> prepareRsaKey(const RsaPrivateKey& key);
    // Uses the key's prepared form when it has one, else works it out for this call.
    static QByteArray rsaOaepDecrypt(const QByteArray& ciphertext, const RsaPrivateKey& key);

private:
    std::optional<QByteArray> m_masterKey;
};
