/*
 * Replaces plain crash dump files with AES-GCM sealed ones and opens those again as text.
 * encryptPendingDumps() hands each plain dump to encryptFile(), which writes the sealed file
 * before it touches the plain one; decryptFile() goes the other way. Both use the one key that
 * key() fetches from the secure store and then keeps in memory. A failure on one file ends in a
 * log line and an empty result, so a caller's loop goes on to the next dump.
 */
#include "foundation/CrashDumpEnc.h"

#include <exception>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "foundation/AtomicFile.h"
#include "foundation/Crypto.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureStorage.h"
#include "foundation/ServiceSlot.h"
#include "foundation/Worker.h"

namespace {
constexpr const char* kTag = "CrashDumpEnc";
// sealDump() and openDump() both cut the file by these two lengths; changing either makes dumps
// already on disk unreadable.
constexpr int kNonceLength = 12;
constexpr int kTagLength = 16;

QStringList dumpsIn(const QString& folder, bool encrypted)
{
    QStringList out;
    const QDir dir(folder);
    if (!dir.exists())
        return out;
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
        const QString name = info.fileName();
        if (encrypted ? CrashDumpEnc::isEncryptedDumpName(name) : CrashDumpEnc::isPlainDumpName(name))
            out << info.absoluteFilePath();
    }
    out.sort();
    return out;
}

bool hasDumpPrefix(const QString& name) { return name.startsWith("rust-panic-") || name.startsWith("signal-crash-"); }
}  // namespace

CrashDumpEnc::CrashDumpEnc() = default;

CrashDumpEnc::CrashDumpEnc(SecureStorage* storage) : m_storage(storage) {}

CrashDumpEnc& CrashDumpEnc::instance() { return ServiceSlot<CrashDumpEnc>::get(); }

// The shared store is looked up at use, not at construction; a store passed to the constructor
// takes precedence.
SecureStorage& CrashDumpEnc::storage() { return m_storage ? *m_storage : SecureStorage::instance(); }

bool CrashDumpEnc::isPlainDumpName(const QString& fileName) { return hasDumpPrefix(fileName) && fileName.endsWith(".txt"); }

bool CrashDumpEnc::isEncryptedDumpName(const QString& fileName) { return hasDumpPrefix(fileName) && fileName.endsWith(".enc"); }

QString CrashDumpEnc::encryptedNameFor(const QString& plainName)
{
    // Only a trailing ".txt", in any case, is replaced: "rust-panic-7.txt" gives
    // "rust-panic-7.enc". Any other name gets ".enc" appended.
    const QString base = plainName.toLower().endsWith(".txt") ? plainName.left(plainName.size() - 4) : plainName;
    return base + ".enc";
}

QStringList CrashDumpEnc::plainDumps(const QString& folder) { return dumpsIn(folder, false); }

QStringList CrashDumpEnc::encryptedDumps(const QString& folder) { return dumpsIn(folder, true); }

QString CrashDumpEnc::crashTypeFor(const QString& fileName)
{
    return fileName.startsWith("rust-panic-") ? QStringLiteral("native_rust_panic") : QStringLiteral("native_signal");
}

QByteArray CrashDumpEnc::sealDump(const QByteArray& key, const QByteArray& plain, const QByteArray& nonce)
{
    const QByteArray out = crypto::aesGcmEncrypt(key, nonce, plain);
    if (out.size() < kTagLength)
        throw std::runtime_error("GCM output shorter than tag length");
    // The cipher's output ends with the tag, and the file wants it in front. A 100-byte dump gives
    // 116 bytes of output and a file of 12 + 16 + 100 = 128 bytes.
    return nonce + out.right(kTagLength) + out.left(out.size() - kTagLength);
}

std::optional<QByteArray> CrashDumpEnc::openDump(const QByteArray& key, const QByteArray& sealed)
{
    // 28 bytes or fewer leave no room for ciphertext; encryptFile() never seals an empty dump, so
    // such a file is not one of its own.
    if (sealed.size() <= kNonceLength + kTagLength)
        return std::nullopt;
    const QByteArray nonce = sealed.left(kNonceLength);
    const QByteArray tag = sealed.mid(kNonceLength, kTagLength);
    const QByteArray cipher = sealed.mid(kNonceLength + kTagLength);
    // The tag goes back behind the ciphertext, the order in which sealDump() got it from the
    // cipher.
    return crypto::aesGcmDecrypt(key, nonce, cipher + tag);
}

QCoro::Task<QByteArray> CrashDumpEnc::key()
{
    if (m_key.size() == 32)
        co_return m_key;
    auto stored = co_await storage().readBytes(kKeyName);
    // A key of the wrong length is replaced like a missing one. Dumps sealed under an earlier key
    // then fail authentication in openDump().
    if (!stored || stored->size() != 32) {
        QByteArray fresh = crypto::randomBytes(32);
        // Stored before it is kept in m_key: if the write throws, no dump gets sealed under a key
        // that would be gone after a restart.
        co_await storage().writeBytes(kKeyName, fresh);
        Log::info(kTag, "generated new crash-dump key");
        stored = fresh;
    }
    m_key = *stored;
    co_return m_key;
}

QCoro::Task<std::optional<QString>> CrashDumpEnc::encryptFile(QString path)
{
    QFile plain(path);
    if (!plain.exists())
        co_return std::nullopt;
    try {
        if (!plain.open(QIODevice::ReadOnly))
            throw std::runtime_error(plain.errorString().toStdString());
        QByteArray bytes = plain.readAll();
        plain.close();
        // An empty dump has nothing to report, and sealed it would be exactly 28 bytes, which
        // openDump() refuses.
        if (bytes.isEmpty()) {
            QFile::remove(path);
            co_return std::nullopt;
        }
        const QByteArray k = co_await key();
        // A fresh nonce for each file: GCM loses its protection when a nonce repeats under the
        // same key.
        const QByteArray sealed = sealDump(k, bytes, crypto::randomBytes(kNonceLength));
        const QFileInfo info(path);
        const QString target = info.absoluteDir().filePath(encryptedNameFor(info.fileName()));
        // A synced write, on a worker, as every save.
        auto write = [target, sealed]() -> QString {
            // An empty answer means success, so a failure without a reason needs a text of its
            // own.
            QString why;
            return AtomicFile::write(target, sealed, &why) ? QString() : (why.isEmpty() ? QStringLiteral("write failed") : why);
        };
        const QString failure = co_await runInWorker(std::move(write));
        // Throwing here leaves the plain dump untouched, so a later run can try it again.
        if (!failure.isEmpty())
            throw std::runtime_error(failure.toStdString());
        // The plain text must not linger on disk: overwrite it before the delete.
        if (plain.open(QIODevice::ReadWrite)) {
            // ReadWrite does not truncate, so the zeros go from offset 0 over the full old length.
            plain.write(QByteArray(bytes.size(), '\0'));
            plain.flush();
            plain.close();
        }
        crypto::wipe(bytes);
        QFile::remove(path);
        Log::info(kTag, "encrypted " + path + " -> " + target);
        co_return target;
    } catch (const std::exception& e) {
        Log::info(kTag, "encrypt failed for " + path + ": " + errorText(e));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<QString>> CrashDumpEnc::decryptFile(QString path)
{
    QFile file(path);
    if (!file.exists())
        co_return std::nullopt;
    try {
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(file.errorString().toStdString());
        const QByteArray sealed = file.readAll();
        file.close();
        // The same limit as in openDump(), tested earlier so that a short file gets its own log
        // line and no key is fetched or made for it.
        if (sealed.size() <= kNonceLength + kTagLength) {
            Log::info(kTag, path + " too short to be a valid dump");
            co_return std::nullopt;
        }
        const QByteArray k = co_await key();
        auto plain = openDump(k, sealed);
        if (!plain)
            throw std::runtime_error("authentication failed (wrong key or altered file)");
        // Dumps are UTF-8 text (paths, messages); decoding them byte by byte would mangle every
        // non-ASCII character.
        const QString text = QString::fromUtf8(*plain);
        crypto::wipe(*plain);
        co_return text;
    } catch (const std::exception& e) {
        Log::info(kTag, "decrypt failed for " + path + ": " + errorText(e));
        co_return std::nullopt;
    }
}

QCoro::Task<int> CrashDumpEnc::encryptPendingDumps(QString folder)
{
    int count = 0;
    // The list is taken once, before the first file is replaced. A dump that could not be sealed
    // is not counted and stays for the next call.
    for (const QString& path : plainDumps(folder))
        if (co_await encryptFile(path))
            ++count;
    co_return count;
}
