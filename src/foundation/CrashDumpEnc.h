#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoroTask>

class SecureStorage;

// Owns the crash-dump key (32 random bytes kept in the secure store as "security_crash_dump_key")
// and the encrypted form of the native core's crash dumps: the core writes plain "rust-panic-*.txt" /
// "signal-crash-*.txt" files into its crash folder; they are replaced by "*.enc" files
// (nonce 12 | tag 16 | ciphertext, AES-256-GCM) and the plain file is wiped and deleted.
//
// The crash-report service's collection uses it in this order:
//   1. co_await CrashDumpEnc::instance().encryptPendingDumps(folder)   // plain → encrypted
//   2. for each path of CrashDumpEnc::encryptedDumps(folder) (sorted by path):
//        text = co_await CrashDumpEnc::instance().decryptFile(path)    // none → drop the file
//        CrashDumpEnc::crashTypeFor(fileName) gives the report's crash type.
// Nothing here throws to the caller.
class CrashDumpEnc {
public:
    CrashDumpEnc();                                  // the process-wide secure store
    explicit CrashDumpEnc(SecureStorage* storage);   // tests (not owned)

    static CrashDumpEnc& instance();

    static constexpr const char* kKeyName = "security_crash_dump_key";

    // The 32-byte key, made and stored when absent or damaged. Throws when the store cannot give one.
    QCoro::Task<QByteArray> key();
    // Encrypts one plain dump; answers the encrypted file's path, or none (the plain file then stays,
    // except an empty one, which is deleted).
    QCoro::Task<std::optional<QString>> encryptFile(QString path);
    // The dump's text (UTF-8, malformed sequences replaced), or none.
    QCoro::Task<std::optional<QString>> decryptFile(QString path);

    // Encrypts every plain dump directly in folder, one after the other; answers how many were encrypted.
    QCoro::Task<int> encryptPendingDumps(QString folder);

    // Names and paths (exact, case-sensitive filters).
    static bool isPlainDumpName(const QString& fileName);
    static bool isEncryptedDumpName(const QString& fileName);
    static QString encryptedNameFor(const QString& plainName);
    static QStringList plainDumps(const QString& folder);       // full paths, sorted
    static QStringList encryptedDumps(const QString& folder);   // full paths, sorted
    // "native_rust_panic" for "rust-panic-*", otherwise "native_signal".
    static QString crashTypeFor(const QString& fileName);

    // The file format, without the key handling (tests, tools).
    static QByteArray sealDump(const QByteArray& key, const QByteArray& plain, const QByteArray& nonce);
    static std::optional<QByteArray> openDump(const QByteArray& key, const QByteArray& sealed);

private:
    SecureStorage& storage();
    SecureStorage* m_storage = nullptr;
    QByteArray m_key;
};
