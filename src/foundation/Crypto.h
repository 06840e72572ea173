#pragma once

#include <optional>

#include <QByteArray>
#include <QByteArrayView>

// Thin wrappers over OpenSSL 3 EVP for the primitives the client uses. Random bytes come from
// OpenSSL's DRBG (RAND_bytes), which is seeded from the operating system and serves many draws
// without a system call each.
namespace crypto {

QByteArray randomBytes(int count);  // throws std::runtime_error when the generator fails
QByteArray sha256(const QByteArray& data);
QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);
QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int length);

// AES-256-GCM, no associated data, 128-bit tag: answers ciphertext || tag.
QByteArray aesGcmEncrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext);
// The same, written to `out` (room for plaintext.size() + 16 bytes), so that a caller that frames the result
// (a nonce before it) holds one buffer of a large value, not two.
void aesGcmEncryptInto(const QByteArray& key, const QByteArray& nonce, QByteArrayView plaintext, char* out);
// Input ciphertext || tag; none when the tag check (or anything else) fails.
std::optional<QByteArray> aesGcmDecrypt(const QByteArray& key, const QByteArray& nonce, QByteArrayView sealed);

bool constantTimeEquals(const QByteArray& a, const QByteArray& b);
// Overwrites the bytes with zeros in a way the optimiser keeps.
void wipe(QByteArray& bytes);

}  // namespace crypto
