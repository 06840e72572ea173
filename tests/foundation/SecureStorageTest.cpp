/*
 * Checks that values kept by name read back after a restart, lie encrypted on disk when their name
 * is a sensitive one, and are not half changed by a failed save. Most tests write or preset a
 * value, call open() again to stand for the next program start, and compare what the store reads
 * with the preferences entry "secure_" plus the name; the subscription source has a sealed file of
 * its own instead. Values in the stored formats are also built by hand from a known salt and
 * identity, which must be preset before the store is opened. AtomicFile's replace step, shared by
 * the whole process, is the hook for watching saves or making them fail, and has to be put back
 * afterwards.
 */
#include <cstdio>
#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include "SecureStoreFixture.h"
#include "common/TestSupport.h"
#include "foundation/AtomicFile.h"
#include "foundation/Crypto.h"
#include "foundation/Json.h"

namespace {

// Vectors are built here straight from the stored formats, not through the store's own encoder.
const QByteArray kSalt = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// Machine identity from which the ENCv3: key is derived, its fields joined by "|". The text must
// equal, byte for byte, what the store builds from the test identity, or no hand-made value opens.
const QString kPasswordWithUuid = "33221100-5544-7766-8899-AABBCCDDEEFF|test-host|linux|/home/tester";
// The ENCv2: key also takes in the OS version, so a system update changes it and older values stop
// opening; the migration test plays this with another password.
const QString kPasswordWithUuidAndOs = "33221100-5544-7766-8899-AABBCCDDEEFF|test-host|linux|Linux 6.1 test|/home/tester";

// Always uses kSalt, so the result is the store's key only after knownInstallation() has preset
// that salt.
QByteArray pbkdf2(const QString& password) { return crypto::pbkdf2Sha256(password.toUtf8(), kSalt, 100000, 32); }

// Builds prefix + base64(nonce | ciphertext | tag). The default nonce is fixed to make vectors
// repeatable; a caller can pass the nonce found in a stored value to rebuild that value exactly.
QString handGcm(const QString& prefix, const QByteArray& key, const QString& prefKey, const QString& plain,
                QByteArray nonce = QByteArray(12, '\x07'))
{
    // Each value gets a key of its own, derived from the master key and the full preferences name
    // with its "secure_" part. A sealed text moved to another name therefore does not open.
    const QByteArray vk = crypto::hmacSha256(key, "Korvalen:branch:" + prefKey.toUtf8());
    return prefix + QString::fromLatin1((nonce + crypto::aesGcmEncrypt(vk, nonce, plain.toUtf8())).toBase64());
}

// Key for the oldest format: a hash of a fixed passphrase and the machine identity, then 10000
// HMAC rounds in which the previous result is the key and the round number is part of the message.
// No installation salt goes in.
QByteArray handV1Key()
{
    const QString pass = "Korvalen_ZuvideVedevXY_v7_2019";
    QByteArray h = crypto::sha256((pass + "|test-host|linux|Linux 6.1 test|/home/tester").toUtf8());
    for (int r = 0; r < 10000; ++r)
        h = crypto::hmacSha256(h, (QString::number(r) + "|" + pass).toUtf8());
    return h;
}

// "ENC:" value: IV | plaintext XOR HMAC-counter keystream | HMAC over IV and ciphertext.
QByteArray handV1Raw(const QByteArray& plain)
{
    const QByteArray key = handV1Key();
    const QByteArray iv(16, '\x05');
    QByteArray stream;
    // Each block is 32 bytes, the HMAC of the IV and a four-byte big-endian counter: block 1 has
    // the hex text "1" padded to "00000001", which gives 00 00 00 01. A value of 33 bytes needs
    // two blocks.
    for (quint32 i = 0; stream.size() < plain.size(); ++i)
        stream += crypto::hmacSha256(key, iv + QByteArray::fromHex(QByteArray::number(i, 16).rightJustified(8, '0')));
    QByteArray cipher = plain;
    for (qsizetype j = 0; j < cipher.size(); ++j)
        cipher[j] = char(cipher[j] ^ stream[j]);
    // The result is 16 + n + 32 bytes for n bytes of text, so 48 is the shortest valid length.
    return iv + cipher + crypto::hmacSha256(key, iv + cipher);
}
QString handV1(const QByteArray& plain) { return "ENC:" + QString::fromLatin1(handV1Raw(plain).toBase64()); }

// A missing entry and an empty one both come back as "", so tests about removal ask
// prefs().contains instead.
QString stored(Installation& inst, const QString& name) { return inst.prefs().getString("secure_" + name).value_or(""); }

class SecureStorageTest : public ::testing::Test {
protected:
    // The order matters: inst is constructed from root and has to be destroyed before it.
    TempAppRoot root;
    Installation inst{root};
    LogCapture log;

    // A known salt, and the migration already done, so tests see only what they store.
    void knownInstallation(bool migrated = true)
    {
        // Has to come before open(), because the store derives its keys from the salt it finds at
        // its first use.
        inst.preset("secure_install_salt_v2", kSalt.toBase64().toStdString());
        // Without this marker the store runs its migration while it initialises, which the
        // migration tests ask for by passing false.
        if (migrated)
            inst.preset("secure_encrypted_migration_v6", true);
    }
};

}  // namespace

TEST_F(SecureStorageTest, SensitiveValueIsStoredAsEncv3WithAFreshNonceEachTime)
{
    SecureStorage& s = inst.open();
    runTask(s.write("device_id", "abc"));
    const QString first = stored(inst, "device_id");
    ASSERT_TRUE(first.startsWith("ENCv3:"));
    // mid(6) drops "ENCv3:", leaving 12 bytes of nonce, 3 of "abc" and 16 of tag, 31 in all.
    EXPECT_EQ(QByteArray::fromBase64(first.mid(6).toLatin1()).size(), 12 + 3 + 16);
    EXPECT_EQ(runTask(s.read("device_id")), QString("abc"));
    runTask(s.write("device_id", "abc"));
    // Same name, key and text, so the difference can come only from a newly drawn nonce.
    EXPECT_NE(stored(inst, "device_id"), first);

    runTask(s.write("ios_service_id", "x"));
    EXPECT_EQ(stored(inst, "ios_service_id"), "x") << "names outside the list stay plain";
}

TEST_F(SecureStorageTest, EveryValueKindSurvivesARestart)
{
    {
        SecureStorage& s = inst.open();
        runTask(s.write("auth_api_token", "tok-ü-✓"));
        runTask(s.writeBytes("security_crash_dump_key", QByteArray(32, '\xAB')));
        runTask(s.writeJson("airport_config", Json{{"a", 1}, {"b", "two"}}));
        // Integers are kept as decimal text, which is why the number is read back below as a
        // string.
        runTask(s.writeInt("airport_config_timestamp", 1765000000123LL));
        runTask(s.write("ios_service_id", "plain"));
    }
    SecureStorage& s = inst.open();
    EXPECT_EQ(runTask(s.read("auth_api_token")), QString("tok-ü-✓"));
    EXPECT_EQ(runTask(s.readBytes("security_crash_dump_key")), QByteArray(32, '\xAB'));
    EXPECT_EQ(runTask(s.readJson("airport_config")), (Json{{"a", 1}, {"b", "two"}}));
    EXPECT_EQ(runTask(s.read("airport_config_timestamp")), QString("1765000000123"));
    EXPECT_EQ(runTask(s.read("ios_service_id")), QString("plain"));
    // A name that was never written reads as none, not as an empty string.
    EXPECT_EQ(runTask(s.read("user_id")), std::nullopt);
    EXPECT_FALSE(log.lines().join("\n").contains("tok-ü-✓")) << "a secret never reaches a log line";
    QFile file(inst.prefsPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Looks for the ASCII start of the token, which would show in the file however the writer
    // escapes the other characters.
    EXPECT_FALSE(QString::fromUtf8(file.readAll()).contains("tok-")) << "nor the preferences file";
}

TEST_F(SecureStorageTest, Encv3ValueBuiltFromTheFormatReadsBack)
{
    knownInstallation();
    // The key is bound to "secure_device_id", the name in the preferences file, while the caller
    // reads it as "device_id".
    inst.preset("secure_device_id", handGcm("ENCv3:", pbkdf2(kPasswordWithUuid), "secure_device_id", "dev-42").toStdString());
    SecureStorage& s = inst.open();
    EXPECT_EQ(runTask(s.read("device_id")), QString("dev-42"));
}

TEST_F(SecureStorageTest, UnreadableSensitiveValuesReadAsNoneAndLeaveOthersAlone)
{
    SecureStorage& s = inst.open();
    runTask(s.write("device_id", "abc"));
    runTask(s.write("auth_api_token", "keep-me"));
    const QString good = stored(inst, "device_id");
    QByteArray raw = QByteArray::fromBase64(good.mid(6).toLatin1());
    // With three bytes of text the nonce fills bytes 0 to 11, the ciphertext 12 to 14 and the tag
    // 15 to 30, so this flips a bit of the tag.
    raw[20] = char(raw[20] ^ 1);
    const QString flipped = "ENCv3:" + QString::fromLatin1(raw.toBase64());

    struct Case {
        const char* what;
        QString name;
        QString value;
        QString logLine;  // empty: no log line expected
    };
    // Each case fails at a different stage or for a different reason. 27 bytes is one less than
    // nonce and tag need (12 + 16), and this is rejected without a log line. The copied value is
    // intact but was sealed for device_id, so it fails under user_id.
    const Case cases[] = {
        {"one changed byte", "device_id", flipped, "GCM authentication failed - data may be tampered"},
        {"copied under another name", "user_id", good, "GCM authentication failed - data may be tampered"},
        {"plain text", "device_id", "abc", "Unrecognized format for sensitive key, rejecting"},
        {"unknown prefix", "device_id", "ENCv9:" + good.mid(6), "Unrecognized format for sensitive key, rejecting"},
        {"bad base64", "device_id", "ENCv3:@@not*base64@@", "Decryption error"},
        {"too short", "device_id", "ENCv3:" + QString::fromLatin1(QByteArray(27, 'x').toBase64()), ""},
        {"empty", "device_id", "", "Unrecognized format for sensitive key, rejecting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Put straight into the preferences, past the store's own encoder; the store that is
        // already open must see it on its next read.
        inst.prefs().setString("secure_" + c.name, c.value);
        log.clear();
        EXPECT_EQ(runTask(s.read(c.name)), std::nullopt);
        if (c.logLine.isEmpty())
            EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join("\n").toStdString();
        else
            EXPECT_EQ(log.count("[SecureStorage] " + c.logLine), 1) << log.lines().join("\n").toStdString();
        // A bad value must not disturb its neighbours or the key the store holds.
        EXPECT_EQ(runTask(s.read("auth_api_token")), QString("keep-me"));
    }
}

TEST_F(SecureStorageTest, ReadBytesAndReadJsonGiveNoneForValuesOfAnotherShape)
{
    SecureStorage& s = inst.open();
    // All three texts are stored and decrypt normally; what fails afterwards is turning them into
    // bytes or into a JSON object.
    runTask(s.write("security_master_key", "not base64 !"));
    runTask(s.write("airport_config", "[1,2]"));
    runTask(s.write("security_key_id", "{broken"));
    EXPECT_EQ(runTask(s.readBytes("security_master_key")), std::nullopt);
    EXPECT_EQ(runTask(s.readJson("airport_config")), std::nullopt) << "an array is not an object";
    EXPECT_EQ(runTask(s.readJson("security_key_id")), std::nullopt);
    EXPECT_EQ(runTask(s.readJson("user_id")), std::nullopt);
}

TEST_F(SecureStorageTest, RemoveDeletesOnlyItsName)
{
    SecureStorage& s = inst.open();
    runTask(s.write("device_id", "a"));
    runTask(s.write("user_id", "b"));
    EXPECT_TRUE(runTask(s.containsKey("device_id")));
    runTask(s.remove("device_id"));
    EXPECT_FALSE(runTask(s.containsKey("device_id")));
    // Checked in the preferences as well, so that the entry is really gone and not just hidden by
    // the store.
    EXPECT_FALSE(inst.prefs().contains("secure_device_id"));
    EXPECT_EQ(runTask(s.read("user_id")), QString("b"));
}

namespace {
// Every save of the preferences file fails while the object lives (the replacing step is refused).
class SavesFail {
public:
    // The destructor puts back the real step, not a hook that was set earlier, so this object must
    // not be used inside a test part that relies on its own hook.
    SavesFail() { AtomicFile::setReplaceStepForTest([](const QString&, const QString&) { return false; }); }
    ~SavesFail() { AtomicFile::setReplaceStepForTest({}); }
};
}  // namespace

TEST_F(SecureStorageTest, ARemovalThatCannotBeSavedFailsTheCall)
{
    SecureStorage& s = inst.open();
    runTask(s.write("auth_api_token", "token-1"));
    {
        SavesFail failing;
        // The failure has to reach the caller for a removal as well as for a write, or a token
        // believed deleted would come back at the next start.
        EXPECT_TRUE(throwsIn(s.remove("auth_api_token")));
        EXPECT_TRUE(throwsIn(s.write("auth_api_token", "token-2")));
    }
    // What is on disk is what the next start sees: the token is still there, and the caller was told.
    EXPECT_EQ(runTask(inst.open().read("auth_api_token")), QString("token-1"));
}

// Values written together are one save: each reads back (and survives a restart) as if written alone, a
// value of none removes its name, and a save that fails changes none of them.
TEST_F(SecureStorageTest, ValuesWrittenTogetherAreOneSaveThatChangesAllOfThemOrNone)
{
    SecureStorage& s = inst.open();
    runTask(s.write("auth_api_token", "token-1"));
    runTask(s.write("user_id", "user-1"));
    int saves = 0;
    // The hook stands in for the real step, so it has to do the rename itself; one call is one
    // file replaced, which makes the counter a count of saves.
    AtomicFile::setReplaceStepForTest([&saves](const QString& from, const QString& to) {
        ++saves;
        return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    });
    QList<std::pair<QString, std::optional<QString>>> values;
    values.append({"auth_api_token", QString("token-2")});
    // None in the list means removal, done in the same save as the two writes.
    values.append({"user_id", std::nullopt});
    values.append({"plain_note", QString("note")});
    runTask(s.writeAll(values));
    // Put back before the store is opened again, so later saves are not counted and the hook does
    // not outlive the counter it refers to.
    AtomicFile::setReplaceStepForTest({});
    EXPECT_EQ(saves, 1);
    SecureStorage& restarted = inst.open();
    EXPECT_EQ(runTask(restarted.read("auth_api_token")), QString("token-2"));
    EXPECT_EQ(runTask(restarted.read("user_id")), std::nullopt);
    EXPECT_EQ(runTask(restarted.read("plain_note")), QString("note"));
    EXPECT_TRUE(stored(inst, "auth_api_token").startsWith("ENCv3:"));
    EXPECT_EQ(stored(inst, "plain_note"), "note");

    values.clear();
    // One change and one removal, so that both kinds are shown to be undone when the save fails.
    values.append({"auth_api_token", QString("token-3")});
    values.append({"plain_note", std::nullopt});
    {
        SavesFail failing;
        EXPECT_TRUE(throwsIn(restarted.writeAll(values)));
    }
    SecureStorage& again = inst.open();
    EXPECT_EQ(runTask(again.read("auth_api_token")), QString("token-2"));
    EXPECT_EQ(runTask(again.read("plain_note")), QString("note"));
}

TEST_F(SecureStorageTest, Encv2ValueIsReturnedAndThenStoredAgainAsEncv3)
{
    knownInstallation();
    inst.preset("secure_user_id",
                handGcm("ENCv2:", pbkdf2(kPasswordWithUuidAndOs), "secure_user_id", "u-1").toStdString());
    SecureStorage& s = inst.open();
    // The read gives its result without waiting for the rewrite, which goes on in the background;
    // settle() waits for it, and only then is the stored form checked.
    EXPECT_EQ(runTask(s.read("user_id")), QString("u-1"));
    runTask(s.settle());
    EXPECT_TRUE(stored(inst, "user_id").startsWith("ENCv3:"));
    EXPECT_EQ(runTask(inst.open().read("user_id")), QString("u-1")) << "after a restart too";
}

TEST_F(SecureStorageTest, OldestFormatVectors)
{
    knownInstallation();
    SecureStorage& s = inst.open();
    struct Case {
        const char* what;
        QString value;
        std::optional<QString> expected;
    };
    // 33 bytes, one more than a keystream block, so the last character is right only if the
    // counter moves on to the second block.
    const QByteArray long33 = QByteArray("0123456789abcdef0123456789abcdefZ");
    QByteArray wrongMac = handV1Raw("secret");
    // Changes the last byte of the MAC and leaves IV and ciphertext intact, so only the comparison
    // of the MAC can reject it.
    wrongMac[wrongMac.size() - 1] = char(wrongMac.back() ^ 0x80);
    // 48 bytes are IV and MAC around an empty text, which is a valid value and reads as "", while
    // 47 bytes cannot hold both and read as none.
    const Case cases[] = {
        {"empty ciphertext (48 bytes)", handV1(""), QString("")},
        {"47 bytes", "ENC:" + QString::fromLatin1(handV1Raw("").left(47).toBase64()), std::nullopt},
        {"two keystream blocks", handV1(long33), QString::fromLatin1(long33)},
        {"UTF-8 text", handV1(QString("Grüße").toUtf8()), QString("Grüße")},
        {"wrong MAC", "ENC:" + QString::fromLatin1(wrongMac.toBase64()), std::nullopt},
        {"bad base64", "ENC:%%%", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inst.prefs().setString("secure_device_id", c.value);
        EXPECT_EQ(runTask(s.read("device_id")), c.expected);
        // Waits for background work first, so that a rewrite, if one were started, would show in
        // the next check. Reading renews ENCv2: values but leaves this format alone.
        runTask(s.settle());
        EXPECT_EQ(stored(inst, "device_id"), c.value) << "no rewrite on reading";
    }
}

TEST_F(SecureStorageTest, ConcurrentFirstOperationsInitialiseOnce)
{
    FakeIdentity identity;
    SecureStorage& s = inst.open(identity);
    // All three calls are made before the first is run to its end, so they meet a store that is
    // not initialised yet. The read was asked for after the write of the same name and must see
    // its value.
    auto a = s.write("device_id", "a");
    auto b = s.write("user_id", "b");
    auto c = s.read("device_id");
    runTask(std::move(a));
    runTask(std::move(b));
    EXPECT_EQ(runTask(std::move(c)), QString("a"));
    // The identity is gathered once for all three, so the calls share one initialisation and one
    // key.
    EXPECT_EQ(identity.collections->load(), 1);
}

// ---- migration ---------------------------------------------------------------------------------

TEST_F(SecureStorageTest, MigrationLiftsReencryptsAndCountsWhatItCannotRead)
{
    knownInstallation(false);
    inst.preset("secure_device_id", "plain-device");                                   // plain → re-encrypted
    inst.preset("secure_user_id", handGcm("ENCv2:", pbkdf2(kPasswordWithUuidAndOs), "secure_user_id", "u-2").toStdString());
    inst.preset("secure_runtime_airport_id", handV1("air-7").toStdString());           // ENC: → re-encrypted
    // Sealed under a password that does not match this machine, so no key the store can derive
    // opens it.
    inst.preset("secure_api_domain_sticky", handGcm("ENCv2:", pbkdf2("drifted os"), "secure_api_domain_sticky", "x").toStdString());
    // Already in the current format: the migration leaves it and it appears in none of the totals.
    inst.preset("secure_auth_api_token", handGcm("ENCv3:", pbkdf2(kPasswordWithUuid), "secure_auth_api_token", "t").toStdString());
    inst.preset("api_domain_nodes", "[\"n1\"]");                                         // lifted
    inst.preset("user_subscriptions", "[\"plain list\"]");                               // lifted, target kept
    const QString existingSubs = handGcm("ENCv3:", pbkdf2(kPasswordWithUuid), "secure_user_subscriptions", "[\"kept\"]");
    inst.preset("secure_user_subscriptions", existingSubs.toStdString());

    SecureStorage& s = inst.open();
    // init() alone runs the migration; no read or write is needed to start it.
    runTask(s.init());

    EXPECT_EQ(log.count("[SecureStorage] Starting v6 encryption migration..."), 1);
    EXPECT_EQ(log.count("[SecureStorage] Lifted api_domain_nodes → secure_api_domain_nodes (encrypted)"), 1);
    EXPECT_EQ(log.count("[SecureStorage] Lifted user_subscriptions → secure_user_subscriptions (encrypted)"), 1);
    EXPECT_EQ(log.count("[SecureStorage] v2 decryption failed for api_domain_sticky (osVersion drift?), leaving as-is"), 1);
    // Three in place are device_id, user_id and runtime_airport_id; two lifted are
    // api_domain_nodes and user_subscriptions, the latter counted although its existing target was
    // kept; the one unrecoverable is api_domain_sticky.
    EXPECT_EQ(log.count("[SecureStorage] v4 migration complete: 3 in-place encrypted, 2 lifted from raw preferences "
                        "store, 1 unrecoverable"),
              1)
        << log.lines().join("\n").toStdString();
    EXPECT_EQ(inst.prefs().getBool("secure_encrypted_migration_v6"), true);

    for (const char* name : {"device_id", "user_id", "runtime_airport_id", "api_domain_nodes"})
        EXPECT_TRUE(stored(inst, name).startsWith("ENCv3:")) << name;
    // Both unencrypted originals must go, also where the target already had a value, or the plain
    // text would stay in the file.
    EXPECT_FALSE(inst.prefs().contains("api_domain_nodes"));
    EXPECT_FALSE(inst.prefs().contains("user_subscriptions"));
    EXPECT_EQ(stored(inst, "user_subscriptions"), existingSubs) << "an existing value wins over the plain one";
    EXPECT_TRUE(stored(inst, "api_domain_sticky").startsWith("ENCv2:")) << "unrecoverable values stay as they are";

    // A second start shows that the rewritten values open under the key derived anew, not just
    // under the one in memory.
    SecureStorage& again = inst.open();
    EXPECT_EQ(runTask(again.read("device_id")), QString("plain-device"));
    EXPECT_EQ(runTask(again.read("user_id")), QString("u-2"));
    EXPECT_EQ(runTask(again.read("runtime_airport_id")), QString("air-7"));
    EXPECT_EQ(runTask(again.read("api_domain_nodes")), QString("[\"n1\"]"));
    EXPECT_EQ(runTask(again.read("user_subscriptions")), QString("[\"kept\"]"));
    EXPECT_EQ(runTask(again.read("auth_api_token")), QString("t"));
}

TEST_F(SecureStorageTest, MigrationLeavesAValueChangedOrRemovedWhileTheKeyWasDerived)
{
    const QString newer = handGcm("ENCv3:", pbkdf2(kPasswordWithUuid), "secure_user_id", "newer");
    // The first round has no value and removes the entry while the migration runs; the second
    // replaces it with a newer one.
    for (const std::optional<QString>& meanwhile : {std::optional<QString>(), std::optional<QString>(newer)}) {
        knownInstallation(false);
        // The first round leaves the marker set, so it is cleared here or the second round would
        // not migrate at all.
        inst.preset("secure_encrypted_migration_v6", false);
        inst.preset("secure_user_id", handGcm("ENCv2:", pbkdf2(kPasswordWithUuidAndOs), "secure_user_id", "u-2").toStdString());
        SecureStorage& s = inst.open();
        // The migration reads its values and then derives the old key on a worker: the first time the
        // event loop runs after it started is while that key is derived, before anything is written back.
        Log::setSink([&](const QString& line) {
            if (!line.contains("Starting v6 encryption migration"))
                return;
            // Queued, so the change is made from the event loop and not inside the migration's own
            // log call. The captured locals are still alive then, because the loop runs within
            // runTask below.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [&] {
                    if (meanwhile)
                        inst.prefs().setString("secure_user_id", *meanwhile);
                    else
                        inst.prefs().remove("secure_user_id");
                },
                Qt::QueuedConnection);
        });
        log.clear();
        runTask(s.init());
        Log::setSink({});
        // Compares optionals, so in the first round this means the entry is still absent: the
        // migration must not bring a removed value back.
        EXPECT_EQ(inst.prefs().getString("secure_user_id"), meanwhile) << "the newer state stands";
        EXPECT_EQ(log.count("migration complete"), 0) << log.lines().join("\n").toStdString();
    }
}

TEST_F(SecureStorageTest, MigrationCountsOnlyValuesItSaved)
{
    knownInstallation(false);
    const QString legacy = handGcm("ENCv2:", pbkdf2(kPasswordWithUuidAndOs), "secure_user_id", "u-2");
    inst.preset("secure_user_id", legacy.toStdString());
    {
        SavesFail failing;
        // Completes without throwing although nothing can be saved. The salt is preset, so
        // initialising does not depend on a save of its own.
        runTask(inst.open().init());
    }
    EXPECT_EQ(log.count("[SecureStorage] Failed to migrate key user_id"), 1) << log.lines().join("\n").toStdString();
    EXPECT_EQ(log.count("in-place encrypted"), 0);
    // A separate store object reads the file itself, so this is the state on disk and not what the
    // first store holds in memory.
    EXPECT_EQ(PreferencesStore(inst.prefsPath()).getString("secure_user_id"), legacy);
    // The next start migrates it for real.
    log.clear();
    // The failed run left no marker on disk, which is why this start tries again and can count the
    // value.
    SecureStorage& again = inst.open();
    runTask(again.init());
    EXPECT_EQ(log.count("v4 migration complete: 1 in-place encrypted"), 1) << log.lines().join("\n").toStdString();
    EXPECT_EQ(runTask(again.read("user_id")), QString("u-2"));
}

TEST_F(SecureStorageTest, MigrationWithNothingToDoLogsOnlyItsStartAndSetsTheMarker)
{
    knownInstallation(false);
    SecureStorage& s = inst.open();
    runTask(s.init());
    EXPECT_EQ(log.count("Starting v6 encryption migration"), 1);
    // The summary line is written only if there is something to count, while the marker is set
    // either way.
    EXPECT_EQ(log.count("migration complete"), 0);
    EXPECT_EQ(inst.prefs().getBool("secure_encrypted_migration_v6"), true);

    log.clear();
    runTask(inst.open().init());
    EXPECT_EQ(log.count("migration"), 0) << "the marker stops it for good";
}

// ---- installation salt -------------------------------------------------------------------------

TEST_F(SecureStorageTest, DamagedSaltIsReplacedByANewOneOnDisk)
{
    // 31 bytes, one short of the 32 a salt must have. It is valid base64, so the length is what
    // gives it away.
    inst.preset("secure_install_salt_v2", QByteArray(31, 'x').toBase64().toStdString());
    runTask(inst.open().write("device_id", "v"));
    // Read through a store object of its own, to see the file and not the memory of the one that
    // wrote it.
    PreferencesStore onDisk(inst.prefsPath());
    const auto salt = QByteArray::fromBase64(onDisk.getString("secure_install_salt_v2").value_or("").toLatin1());
    EXPECT_EQ(salt.size(), 32);
    // Reads back only if this start derives its key from the same new salt as the write did.
    EXPECT_EQ(runTask(inst.open().read("device_id")), QString("v"));
}

TEST_F(SecureStorageTest, NothingIsEncryptedUntilTheSaltIsOnDisk)
{
    // The preferences folder cannot be created (a file stands in its place): every save fails.
    const QString blocker = root.file("blocked");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // The parent of this path is a plain file, so the folder for the preferences cannot be made.
    Installation blocked(blocker + "/preferences.json");
    SecureStorage& s = blocked.open();

    // A named failure of the store, which a screen tells in the catalogue's words about the disk.
    EXPECT_THROW(runTask(s.write("device_id", "secret-1")), SecureStorageWriteError);
    // The failed attempt must not count as initialisation, since the next operation has to try the
    // salt again.
    EXPECT_FALSE(s.isInitialized());
    EXPECT_FALSE(blocked.prefs().contains("secure_device_id")) << "no value under a salt that may be lost";
    EXPECT_TRUE(log.anyContains("Installation salt could not be stored"));

    // The disk recovers: the next operation makes the salt durable first, then encrypts.
    ASSERT_TRUE(QFile::remove(blocker));
    // The file gives way to a folder of the same name, and the same store object goes on without
    // being opened again.
    ASSERT_TRUE(QDir().mkpath(blocker));
    runTask(s.write("device_id", "secret-1"));
    PreferencesStore onDisk(blocked.prefsPath());
    EXPECT_TRUE(onDisk.contains("secure_install_salt_v2"));
    // Had the value been sealed under a salt that was not saved, this start would make another
    // salt and could not open it.
    EXPECT_EQ(runTask(blocked.open().read("device_id")), QString("secret-1")) << "the next start derives the same key";
}

// ---- a UUID read that comes late -----------------------------------------------------------------

TEST_F(SecureStorageTest, ValuesSurviveAUuidReadThatComesLate)
{
    // UUID in the key: this run's identity gets the whole wait, however slow the machine is.
    runTask(inst.open().write("auth_v2_session_token", "session-1"));
    TimeScale fast(0.01);  // from here the 3 s UUID wait becomes 30 ms

    FakeIdentity slow;
    // Holds the UUID read back until the test releases it, so the wait is sure to run out during
    // init().
    slow.uuidReleased->store(false);
    SecureStorage& s = inst.open(slow);
    runTask(s.init());  // the UUID missed its wait: this run's key lacks it
    slow.uuidReleased->store(true);
    // The session token was sealed with the UUID in its key. This run's key lacks it, so the read
    // succeeds by trying the other composition, then seals the value again in the background.
    EXPECT_EQ(runTask(s.read("auth_v2_session_token")), QString("session-1"));
    EXPECT_EQ(log.count("Value opened under the other identity composition"), 1);
    runTask(s.settle());
    // The UUID has arrived by now, but the run keeps the key it started with, so this value is
    // sealed without the UUID.
    runTask(s.write("user_id", "written-late"));

    // Re-encrypted under this run's key: a machine whose UUID is now unreadable still opens it.
    FakeIdentity noUuid;
    noUuid.hasUuid->store(false);
    SecureStorage& without = inst.open(noUuid);
    // No UUID can be had here, so the token opens only if the rewrite before it really changed its
    // key.
    EXPECT_EQ(runTask(without.read("auth_v2_session_token")), QString("session-1"));
    EXPECT_EQ(runTask(without.read("user_id")), QString("written-late"));

    // And when the UUID is back in time, values written without it are still found.
    SecureStorage& with = inst.open();
    // Now the roles are swapped: this run's key has the UUID and the value lacks it, so it is
    // again found through the other composition.
    EXPECT_EQ(runTask(with.read("user_id")), QString("written-late"));
    runTask(with.settle());
    EXPECT_EQ(runTask(inst.open().read("user_id")), QString("written-late"));
}

TEST_F(SecureStorageTest, AMachineWithoutUuidDoesNotWaitForOneOnAFailedRead)
{
    FakeIdentity noUuid;
    noUuid.hasUuid->store(false);
    SecureStorage& s = inst.open(noUuid);
    // 40 bytes are more than the 28 that nonce and tag take, so the value gets as far as the
    // authentication check and fails there.
    inst.prefs().setString("secure_device_id", "ENCv3:" + QString::fromLatin1(QByteArray(40, 'z').toBase64()));
    EXPECT_EQ(runTask(s.read("device_id")), std::nullopt);
    EXPECT_EQ(log.count("GCM authentication failed"), 1);
}

namespace {
// Puts the real replacing step back however a test ends.
struct ReplaceStepGuard {
    ~ReplaceStepGuard() { AtomicFile::setReplaceStepForTest({}); }
};
}  // namespace

TEST_F(SecureStorageTest, TheSubscriptionSourceIsSealedInAFileOfItsOwnWrittenOffTheCallingThread)
{
    knownInstallation();
    SecureStorage& s = inst.open();
    const QString sealedPath = QFileInfo(inst.prefsPath()).absolutePath() + "/secure_cached_subscription_url.sealed";
    // About 76'000 characters: 2000 lines of 38 and a prefix of 16.
    const QString source = "korval-v2-raw://" + QString("vless://node-credential@127.0.0.1:1#N\n").repeated(2000);
    QThread* const caller = QThread::currentThread();
    QList<QThread*> writers;
    // Declared after the path and the list the hook refers to, so it is destroyed first and the
    // hook is gone before them, also when an ASSERT ends the test early.
    ReplaceStepGuard guard;
    AtomicFile::setReplaceStepForTest([&](const QString& from, const QString& to) {
        // Counts replacements of the sealed file alone; saves of the preferences pass through the
        // same hook without being noted.
        if (to == sealedPath)
            writers << QThread::currentThread();
        return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    });
    runTask(s.write("cached_subscription_url", source));
    ASSERT_EQ(writers.size(), 1);
    EXPECT_NE(writers.first(), caller);

    QFile sealed(sealedPath);
    ASSERT_TRUE(sealed.open(QIODevice::ReadOnly));
    const QByteArray atRest = sealed.readAll();
    sealed.close();
    EXPECT_TRUE(atRest.startsWith("ENCv3:"));
    EXPECT_FALSE(atRest.contains("node-credential"));
    // Opened with the value's own key, as a value in the preferences file would be.
    EXPECT_EQ(SecureStorage::decryptGcm(pbkdf2(kPasswordWithUuid), QString::fromLatin1(atRest),
                                        "secure_cached_subscription_url", "ENCv3:"),
              source);
    // The value must lie in one place, so the preferences keep neither an entry nor any of its
    // text.
    EXPECT_FALSE(inst.prefs().contains("secure_cached_subscription_url"));
    QFile prefsFile(inst.prefsPath());
    ASSERT_TRUE(prefsFile.open(QIODevice::ReadOnly));
    EXPECT_FALSE(prefsFile.readAll().contains("node-credential"));

    // A setting saved later leaves the sealed file as it is.
    runTask(s.write("device_id", "d"));
    EXPECT_EQ(writers.size(), 1);
    AtomicFile::setReplaceStepForTest({});

    SecureStorage& again = inst.open();
    EXPECT_EQ(runTask(again.read("cached_subscription_url")), source);
    EXPECT_TRUE(runTask(again.containsKey("cached_subscription_url")));
    runTask(again.remove("cached_subscription_url"));
    // Removal deletes the file itself, and containsKey has to follow the file and not just the
    // preferences.
    EXPECT_FALSE(QFile::exists(sealedPath));
    EXPECT_EQ(runTask(again.read("cached_subscription_url")), std::nullopt);
    EXPECT_FALSE(runTask(again.containsKey("cached_subscription_url")));
}

TEST_F(SecureStorageTest, EverySaveOfThePreferencesFileIsMadeOffTheCallingThreadFromTheNewSaltOn)
{
    // A new installation: the salt, the migration marker, two values and a removal are each a synced save.
    SecureStorage& s = inst.open();
    QThread* const caller = QThread::currentThread();
    std::mutex seen;
    QList<QThread*> savers;
    ReplaceStepGuard guard;
    const QString prefsPath = inst.prefsPath();
    AtomicFile::setReplaceStepForTest([&](const QString& from, const QString& to) {
        if (to == prefsPath) {
            // The hook runs on whatever thread does the save, so the list is guarded.
            std::lock_guard lock(seen);
            savers << QThread::currentThread();
        }
        return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    });
    runTask(s.write("auth_api_token", "token-1"));
    runTask(s.write("device_id", "d-1"));
    // Removing what was written first also shows the order: had the saves landed out of turn, the
    // token could be back after the restart.
    runTask(s.remove("auth_api_token"));
    AtomicFile::setReplaceStepForTest({});
    EXPECT_GE(savers.size(), 5);
    EXPECT_FALSE(savers.contains(caller));
    // Each save reached the disk in the order it was asked for.
    SecureStorage& again = inst.open();
    EXPECT_EQ(runTask(again.read("device_id")), QString("d-1"));
    EXPECT_EQ(runTask(again.read("auth_api_token")), std::nullopt);
}

TEST_F(SecureStorageTest, ASourceLeftInThePreferencesFileIsReadThereAndMovesToItsFileAtTheNextWrite)
{
    knownInstallation();
    // Puts the value where other names are kept, in the preferences file and not in a sealed file.
    inst.preset("secure_cached_subscription_url",
                handGcm("ENCv3:", pbkdf2(kPasswordWithUuid), "secure_cached_subscription_url", "https://sub.example/a")
                    .toStdString());
    SecureStorage& s = inst.open();
    const QString sealedPath = QFileInfo(inst.prefsPath()).absolutePath() + "/secure_cached_subscription_url.sealed";
    EXPECT_EQ(runTask(s.read("cached_subscription_url")), QString("https://sub.example/a"));
    EXPECT_TRUE(runTask(s.containsKey("cached_subscription_url")));
    // Reading finds the value in its old place but does not move it; only the write below does.
    EXPECT_FALSE(QFile::exists(sealedPath));

    runTask(s.write("cached_subscription_url", "https://sub.example/b"));
    EXPECT_TRUE(QFile::exists(sealedPath));
    // The old entry goes with the move, or the name would have two values that disagree.
    EXPECT_FALSE(inst.prefs().contains("secure_cached_subscription_url"));
    EXPECT_EQ(runTask(inst.open().read("cached_subscription_url")), QString("https://sub.example/b"));
}

// The store builds and reads its values as bytes now; what it writes and what it reads are the form earlier
// releases wrote, byte for byte, for each of base64's three endings and for a value of megabytes.
TEST_F(SecureStorageTest, ValuesAreWrittenAndReadInTheFormEarlierReleasesWroteByteForByte)
{
    knownInstallation();
    const QByteArray master = pbkdf2(kPasswordWithUuid);
    const QString name = "cached_subscription_url";
    const QString prefKey = "secure_" + name;
    const QString sealedPath = QFileInfo(inst.prefsPath()).absolutePath() + "/" + prefKey + ".sealed";
    const QByteArray nonce = QByteArray::fromHex("0102030405060708090a0b0c");
    const QString large = "korval-v2-raw://" + QString("vless://id@127.0.0.1:443#Ünïcode ✓ node\n").repeated(30000);
    // Nonce and tag add 28 bytes to the text, so "" gives 28 and ends in "==", "a" gives 29 and
    // ends in "=", and "ab" gives 30 with no padding. The large text comes to about 1.3 million
    // bytes.
    const QString plains[] = {"", "a", "ab", "abc", "tok-ü-✓", large};
    for (const QString& plain : plains) {
        SCOPED_TRACE(plain.size());
        const QString old = handGcm("ENCv3:", master, prefKey, plain, nonce);
        // Takes the nonce as an argument, which makes the output repeatable and lets it be
        // compared with the hand-built form in full.
        EXPECT_EQ(SecureStorage::encryptGcmWith(master, plain, prefKey, nonce, "ENCv3:"), old);
        EXPECT_EQ(SecureStorage::decryptGcm(master, old, prefKey, "ENCv3:"), plain);

        // A sealed file an earlier release left reads as its value, as text and as its UTF-8 ...
        {
            QFile sealed(sealedPath);
            ASSERT_TRUE(sealed.open(QIODevice::WriteOnly | QIODevice::Truncate));
            sealed.write(old.toLatin1());
        }
        EXPECT_EQ(runTask(inst.open().read(name)), plain);
        EXPECT_EQ(runTask(inst.open().readUtf8(name)), plain.toUtf8());
        // ... and one written now, from either form, is that form under the nonce it drew.
        const auto writes = {+[](SecureStorage& s, const QString& n, const QString& v) { runTask(s.write(n, v)); },
                             +[](SecureStorage& s, const QString& n, const QString& v) { runTask(s.writeUtf8(n, v.toUtf8())); }};
        // The plus signs above turn both lambdas into the same function pointer type, which the
        // list needs.
        for (const auto& writeOne : writes) {
            writeOne(inst.open(), name, plain);
            QFile sealed(sealedPath);
            ASSERT_TRUE(sealed.open(QIODevice::ReadOnly));
            const QByteArray atRest = sealed.readAll();
            // The nonce is random, so it is taken from the first 12 bytes of the file and used to
            // rebuild the value by hand; the two must then agree in every byte.
            const QByteArray drawn = QByteArray::fromBase64(atRest.mid(6)).left(12);
            EXPECT_EQ(atRest, handGcm("ENCv3:", master, prefKey, plain, drawn).toLatin1());
        }
    }
}

// A sealed value is read as its UTF-8 the way reading it as text reads it: a byte-order mark an earlier writer
// may have put first is not part of it, and bytes that are not UTF-8 are sealed as the text they decode to.
TEST_F(SecureStorageTest, ASealedValueReadAsUtf8IsTheUtf8OfTheTextItReadsAs)
{
    knownInstallation();
    const QByteArray master = pbkdf2(kPasswordWithUuid);
    const QString name = "cached_subscription_url";
    const QString sealedPath = QFileInfo(inst.prefsPath()).absolutePath() + "/secure_" + name + ".sealed";
    {
        QFile sealed(sealedPath);
        ASSERT_TRUE(sealed.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The mark U+FEFF becomes the first three bytes of the sealed UTF-8, and both ways of
        // reading have to leave it out.
        sealed.write(handGcm("ENCv3:", master, "secure_" + name, QString(QChar(0xFEFF)) + "vless://a#Ü").toLatin1());
    }
    EXPECT_EQ(runTask(inst.open().read(name)), QString("vless://a#Ü"));
    EXPECT_EQ(runTask(inst.open().readUtf8(name)), QString("vless://a#Ü").toUtf8());

    // 0xFF and 0xFE do not occur in UTF-8, so decoding puts replacement characters in their place.
    // What reads back is the UTF-8 of that text and not the bytes passed in.
    runTask(inst.open().writeUtf8(name, QByteArray("vless://b#\xff\xfe!")));
    EXPECT_EQ(runTask(inst.open().read(name)), QString::fromUtf8("vless://b#\xff\xfe!"));
    EXPECT_EQ(runTask(inst.open().readUtf8(name)), QString::fromUtf8("vless://b#\xff\xfe!").toUtf8());
}

TEST_F(SecureStorageTest, ASealedSourceThatCannotBeSavedKeepsTheOneStoredBefore)
{
    knownInstallation();
    SecureStorage& s = inst.open();
    runTask(s.write("cached_subscription_url", "https://sub.example/old"));
    ReplaceStepGuard guard;
    AtomicFile::setReplaceStepForTest([](const QString&, const QString&) { return false; });
    EXPECT_THROW(runTask(s.write("cached_subscription_url", "https://sub.example/new")), std::runtime_error);
    AtomicFile::setReplaceStepForTest({});
    // The same store object is asked, so this also shows that it kept no copy of the value whose
    // save failed.
    EXPECT_EQ(runTask(s.read("cached_subscription_url")), QString("https://sub.example/old"));

    // A file that does not open (tampered, or sealed under another key) reads as none, and says so.
    QFile sealed(QFileInfo(inst.prefsPath()).absolutePath() + "/secure_cached_subscription_url.sealed");
    ASSERT_TRUE(sealed.open(QIODevice::WriteOnly));
    // The form is right but the key is not the derived one, so only the authentication check can
    // reject it.
    sealed.write(handGcm("ENCv3:", QByteArray(32, '\x01'), "secure_cached_subscription_url", "x").toLatin1());
    sealed.close();
    log.clear();
    EXPECT_EQ(runTask(inst.open().read("cached_subscription_url")), std::nullopt);
    EXPECT_TRUE(log.anyContains("GCM authentication failed"));
}

TEST_F(SecureStorageTest, LeftoversOfKilledSealedSavesGoAtStartAndAnUnopenableFileIsNotCalledTampered)
{
    knownInstallation();
    runTask(inst.open().write("cached_subscription_url", "https://sub.example/a"));
    const QString sealedPath = QFileInfo(inst.prefsPath()).absolutePath() + "/secure_cached_subscription_url.sealed";
    // The same kind of name as a running save uses, but with an ending that belongs to no live
    // save.
    const QString killed = sealedPath + ".tmp.100";
    const QString running = AtomicFile::tempNameFor(sealedPath);  // a save another process may be running now
    for (const QString& name : {killed, running}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("ENCv3:partial");
    }
    SecureStorage& s = inst.open();
    EXPECT_EQ(runTask(s.read("cached_subscription_url")), QString("https://sub.example/a"));
    // The start clears what a killed save left but must spare the name of a save in progress, or
    // that save would lose its file before the replacing step.
    EXPECT_FALSE(QFile::exists(killed));
    EXPECT_TRUE(QFile::exists(running));

    // Something that is there but cannot be opened says so, and is not taken for tampering.
    QFile::remove(running);
    ASSERT_TRUE(QFile::remove(sealedPath));
    // A folder under the file's name exists but cannot be read as a file, which tells a failure to
    // open apart from a value that is damaged.
    ASSERT_TRUE(QDir().mkpath(sealedPath));
    log.clear();
    EXPECT_EQ(runTask(inst.open().read("cached_subscription_url")), std::nullopt);
    EXPECT_TRUE(log.anyContains("cannot open the sealed value"));
    EXPECT_FALSE(log.anyContains("GCM authentication failed"));
    EXPECT_FALSE(log.anyContains("tampered"));
}
