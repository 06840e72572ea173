/*
 * Checks the encryption of native crash dumps at rest: a plain text file goes in, a sealed .enc
 * file beside it comes out, and the plain one is gone. The fixture builds a temporary
 * installation, takes its secure storage and puts a CrashDumpEnc on top, so the key under test is
 * the one kept in that storage. Some tests run encryptFile() and decryptFile() end to end, while
 * others write sealDump() output with a fixed nonce to damage known bytes.
 */
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "SecureStoreFixture.h"
#include "common/TestSupport.h"
#include "foundation/AppPaths.h"
#include "foundation/Crypto.h"
#include "foundation/CrashDumpEnc.h"

namespace {

class CrashDumpEncTest : public ::testing::Test {
protected:
    // Declaration order matters: inst needs root, storage is a reference obtained from inst, and
    // enc keeps working on that storage. Members are destroyed in reverse, so enc goes before what
    // it uses.
    TempAppRoot root;
    LogCapture log;
    Installation inst{root};
    SecureStorage& storage = inst.open();
    CrashDumpEnc enc{&storage};
    QString dir = AppPaths::ensure(AppPaths::supportDir() + "/ozm_crash");

    QString put(const QString& name, const QByteArray& bytes)
    {
        QFile f(dir + "/" + name);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    }
    QByteArray bytesOf(const QString& path)
    {
        // A missing file and an empty one both give an empty array.
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

}  // namespace

TEST_F(CrashDumpEncTest, PlainDumpIsReplacedByAnEncryptedFileThatDecryptsToItsUtf8Text)
{
    // The umlauts and Japanese characters take two or three bytes each, so a byte-by-byte decode
    // would give a different string.
    const QByteArray text = QString::fromUtf8("thread 'main' panicked at 'Grüße 日本', src/core.rs:12").toUtf8();
    const QString plain = put("rust-panic-1.txt", text);
    const auto sealed = runTask(enc.encryptFile(plain));
    ASSERT_EQ(sealed, dir + "/rust-panic-1.enc");
    EXPECT_FALSE(QFile::exists(plain));
    const QByteArray file = bytesOf(*sealed);
    // GCM ciphertext is as long as its plaintext, so the file grows by exactly the 12-byte nonce
    // and the 16-byte tag.
    EXPECT_EQ(file.size(), 12 + 16 + text.size());
    EXPECT_FALSE(file.contains("panicked"));

    // The layout is nonce | tag | ciphertext under the stored key.
    const QByteArray key = runTask(enc.key());
    // The file stores the tag before the ciphertext, but aesGcmDecrypt() is given it at the end,
    // so the two pieces are swapped here.
    const auto opened = crypto::aesGcmDecrypt(key, file.left(12), file.mid(28) + file.mid(12, 16));
    EXPECT_EQ(opened, text);
    EXPECT_EQ(runTask(enc.decryptFile(*sealed)), QString::fromUtf8(text)) << "decoded as UTF-8, not byte by byte";

    // Another process with the same installation reads it too.
    CrashDumpEnc later(&inst.open());
    EXPECT_EQ(runTask(later.decryptFile(*sealed)), QString::fromUtf8(text));
}

TEST_F(CrashDumpEncTest, EmptyPlainDumpIsDeletedWithoutAnEncryptedFile)
{
    const QString plain = put("signal-crash-3.txt", "");
    EXPECT_EQ(runTask(enc.encryptFile(plain)), std::nullopt);
    EXPECT_FALSE(QFile::exists(plain));
    EXPECT_FALSE(QFile::exists(dir + "/signal-crash-3.enc"));
}

TEST_F(CrashDumpEncTest, DamagedStoredKeyIsReplacedOnce)
{
    // A 16-byte value has the wrong length for the 32-byte key, so key() must generate a new one
    // and store it; the second call then returns that same key.
    runTask(storage.writeBytes("security_crash_dump_key", QByteArray(16, '\x09')));
    const QByteArray key = runTask(enc.key());
    EXPECT_EQ(key.size(), 32);
    EXPECT_EQ(runTask(enc.key()), key);
    EXPECT_EQ(runTask(storage.readBytes("security_crash_dump_key")), key);
    EXPECT_EQ(log.count("[CrashDumpEnc] generated new crash-dump key"), 1);
    EXPECT_FALSE(log.lines().join("\n").contains(QString::fromLatin1(key.toBase64()))) << "the key is never logged";
}

TEST_F(CrashDumpEncTest, EncryptedFilesThatCannotBeOpened)
{
    const QByteArray key = runTask(enc.key());
    const QByteArray nonce(12, '\x03');
    const QString oneByte = put("rust-panic-9.enc", CrashDumpEnc::sealDump(key, "Z", nonce));
    EXPECT_EQ(bytesOf(oneByte).size(), 29);
    EXPECT_EQ(runTask(enc.decryptFile(oneByte)), QString("Z"));

    // 28 bytes are a nonce and a tag with no ciphertext; the 29-byte file above is the shortest
    // that opens.
    const QString tooShort = put("rust-panic-8.enc", CrashDumpEnc::sealDump(key, "Z", nonce).left(28));
    EXPECT_EQ(runTask(enc.decryptFile(tooShort)), std::nullopt);
    EXPECT_TRUE(log.anyContains("[CrashDumpEnc] " + tooShort + " too short to be a valid dump"));

    QByteArray altered = CrashDumpEnc::sealDump(key, "hello", nonce);
    // Ciphertext starts at index 28, so index 30 is its third byte; flipping one bit there makes
    // the tag check fail.
    altered[30] = char(altered[30] ^ 1);
    const QString tampered = put("signal-crash-8.enc", altered);
    EXPECT_EQ(runTask(enc.decryptFile(tampered)), std::nullopt);
    EXPECT_TRUE(log.anyContains("[CrashDumpEnc] decrypt failed for " + tampered));

    const QString otherKey = put("signal-crash-7.enc", CrashDumpEnc::sealDump(QByteArray(32, '\x01'), "hello", nonce));
    EXPECT_EQ(runTask(enc.decryptFile(otherKey)), std::nullopt);
    EXPECT_EQ(runTask(enc.decryptFile(dir + "/absent.enc")), std::nullopt);
}

TEST_F(CrashDumpEncTest, NamesFollowExactFilters)
{
    put("rust-panic-2.txt", "b");
    put("signal-crash-1.txt", "a");
    put("rust-panic-3.TXT", "capitals");
    put("other.txt", "ignored");
    put("signal-crash-0.enc", "sealed");
    EXPECT_EQ(CrashDumpEnc::plainDumps(dir), (QStringList{dir + "/rust-panic-2.txt", dir + "/signal-crash-1.txt"}));
    EXPECT_EQ(CrashDumpEnc::encryptedDumps(dir), (QStringList{dir + "/signal-crash-0.enc"}));
    // The name conversion accepts the capitalised suffix although plainDumps() does not list such
    // a file.
    EXPECT_EQ(CrashDumpEnc::encryptedNameFor("rust-panic-3.TXT"), "rust-panic-3.enc");
    EXPECT_EQ(CrashDumpEnc::crashTypeFor("rust-panic-2.enc"), "native_rust_panic");
    EXPECT_EQ(CrashDumpEnc::crashTypeFor("signal-crash-1.enc"), "native_signal");

    // Two is the number of newly sealed files; the .enc file already there is not counted.
    EXPECT_EQ(runTask(enc.encryptPendingDumps(dir)), 2);
    EXPECT_EQ(CrashDumpEnc::encryptedDumps(dir),
              (QStringList{dir + "/rust-panic-2.enc", dir + "/signal-crash-0.enc", dir + "/signal-crash-1.enc"}));
    EXPECT_TRUE(QFile::exists(dir + "/rust-panic-3.TXT")) << "a capitalised suffix is not picked up";
    EXPECT_TRUE(QFile::exists(dir + "/other.txt"));
}
