/*
 * Keeps named values encrypted at rest. A master key is derived by PBKDF2 from the machine's
 * identity and an installation salt, and a value is sealed with AES-256-GCM under a subkey bound
 * to its preference key. Sealed text goes into the preferences store or, for a file-backed name,
 * into a file beside it. Operations await initialization first, then make their changes under
 * m_lock, with key derivation and disk writes on workers. Reading also opens older formats and
 * values sealed under another identity composition, and migrateToV6() converts what the
 * preferences still hold.
 */
#include "foundation/SecureStorage.h"

#include <cstring>

#include <openssl/evp.h>

#include <map>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QStringDecoder>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "foundation/AtomicFile.h"
#include "foundation/Crypto.h"
#include "foundation/Log.h"
#include "foundation/MachineIdentity.h"
#include "foundation/PreferenceWrites.h"
#include "foundation/PreferencesStore.h"
#include "foundation/ServiceSlot.h"
#include "foundation/Worker.h"

// Build settings: both must keep the values with which existing installations wrote their data.
#ifndef VABRIX_SECURE_VALUE_KEY_LABEL
#define VABRIX_SECURE_VALUE_KEY_LABEL "Korvalen:branch:"
#endif
#ifndef VABRIX_LEGACY_V1_PASSPHRASE
#define VABRIX_LEGACY_V1_PASSPHRASE "Korvalen_ZuvideVedevXY_v7_2019"
#endif

namespace {
constexpr const char* kTag = "SecureStorage";
// Part of the stored format: with another count the same password and salt give another key, and
// nothing sealed before would open.
constexpr int kPbkdf2Iterations = 100000;
// A sealed value starts with these 12 bytes and ends with the 16 of the tag. Both lengths are
// fixed by the format, since nothing in the value records them.
constexpr int kNonceLength = 12;
constexpr int kTagLength = 16;
// None of the three prefixes begins another ("ENC:" differs from "ENCv3:" at its fourth
// character), so startsWith() tells the formats apart in whatever order they are tested.
const QString kV3 = QStringLiteral("ENCv3:");
const QString kV2 = QStringLiteral("ENCv2:");
const QString kV1 = QStringLiteral("ENC:");

// authFailed is the one failure that may mean "wrong key", so it alone makes the readers try
// another identity composition. The other failures would be the same under any key and end the
// attempt.
enum class GcmStatus { ok, tooShort, authFailed, badEncoding, unopenable };
struct GcmResult {
    GcmStatus status;
    QString text;
};
// The same, the value kept as the UTF-8 it was sealed as (checked to be UTF-8).
struct GcmBytes {
    GcmStatus status;
    QByteArray plain;
};

// Decodes base64 or answers none. The wrapped bytes are not owned here, so they must stay alive
// for the length of the call; the decoded result is a buffer of its own.
std::optional<QByteArray> strictBase64(QByteArrayView latin1)
{
    // Read in place: a sealed subscription's text is megabytes.
    const QByteArray text = QByteArray::fromRawData(latin1.data(), latin1.size());
    // Without the abort flag Qt skips characters foreign to base64, and a damaged text would
    // decode to shifted bytes instead of being refused.
    auto r = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!r)
        return std::nullopt;
    return std::move(r.decoded);
}

// The temporary Latin-1 array lives until the end of the full expression, so the view into it
// holds while the other overload decodes.
std::optional<QByteArray> strictBase64(const QString& text) { return strictBase64(QByteArrayView(text.toLatin1())); }

// Answers none for bytes that are not UTF-8, where QString::fromUtf8() would put replacement
// characters in their place.
std::optional<QString> strictUtf8(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end count as an error instead of being kept for a
    // next call. The decoding happens on conversion to QString, so hasError() tells something only
    // after that.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// A stored value as the bytes of its Latin-1 text: the prefix, then base64 of nonce | ciphertext | tag.
GcmBytes openGcmBytes(const QByteArray& key, QByteArrayView stored, const QString& preferenceKey, const QString& prefix)
{
    // The prefix is skipped by its length and not compared; recognising the format is the caller's
    // part. The minimum keeps sliced() within its range for a text shorter than the prefix, which
    // then decodes to nothing and ends as tooShort.
    const auto raw = strictBase64(stored.sliced(std::min(stored.size(), prefix.size())));
    if (!raw)
        return {GcmStatus::badEncoding, {}};
    // An empty value seals to exactly 12 + 16 = 28 bytes and passes; with 27 there is no room for
    // a nonce and a whole tag, and the slicing below would have nothing valid to work on.
    if (raw->size() < kNonceLength + kTagLength)
        return {GcmStatus::tooShort, {}};
    QByteArray vk = SecureStorage::valueKey(key, preferenceKey);
    // The first 12 bytes are the nonce; the rest goes in as one piece, ciphertext with the tag at
    // its end.
    auto plain = crypto::aesGcmDecrypt(vk, raw->first(kNonceLength), QByteArrayView(*raw).sliced(kNonceLength));
    crypto::wipe(vk);
    if (!plain)
        return {GcmStatus::authFailed, {}};
    // Reported like a wrong key, so the callers go on to the other composition. Past this point a
    // result with status ok is known to be valid UTF-8, which openGcm() relies on when it
    // converts.
    if (!QByteArrayView(*plain).isValidUtf8()) {
        crypto::wipe(*plain);
        return {GcmStatus::authFailed, {}};
    }
    return {GcmStatus::ok, std::move(*plain)};
}

// The UTF-8 of a value's text as reading it as text would have it: without a leading byte-order mark.
QByteArray withoutByteOrderMark(QByteArray utf8)
{
    // Only a mark at the very start is dropped, as QString::fromUtf8() does; the same three bytes
    // further on are part of the text.
    if (utf8.startsWith("\xEF\xBB\xBF"))
        utf8.remove(0, 3);
    return utf8;
}

// The text form of openGcmBytes(). The decrypted buffer is wiped once converted, and a failed
// status is passed on with an empty text, so callers must look at the status: an empty text is
// also a valid value.
GcmResult openGcm(const QByteArray& key, const QString& stored, const QString& preferenceKey, const QString& prefix)
{
    GcmBytes opened = openGcmBytes(key, QByteArrayView(stored.toLatin1()), preferenceKey, prefix);
    if (opened.status != GcmStatus::ok)
        return {opened.status, {}};
    QString text = QString::fromUtf8(opened.plain);
    crypto::wipe(opened.plain);
    return {GcmStatus::ok, std::move(text)};
}

// The stored form of a value under key for preferenceKey (see openGcmBytes), as Latin-1 bytes. The sealed bytes
// are made in one buffer with the nonce before them and encoded straight after the prefix: a subscription
// of megabytes is held twice (its sealed bytes, then its text), where building the same form as texts held
// it seven times.
QByteArray sealGcm(const QByteArray& key, QByteArrayView plainUtf8, const QString& preferenceKey,
                   const QByteArray& nonce, const QString& prefix)
{
    // For a value of 5 bytes this is 12 + 5 + 16 = 33. The buffer may start uninitialized because
    // the nonce, the ciphertext and the tag fill it completely. The reader splits at a fixed 12
    // bytes, so the nonce passed in must have that length.
    QByteArray raw(nonce.size() + plainUtf8.size() + kTagLength, Qt::Uninitialized);
    std::memcpy(raw.data(), nonce.constData(), size_t(nonce.size()));
    QByteArray vk = SecureStorage::valueKey(key, preferenceKey);
    try {
        // Writes behind the nonce, where there is room for the ciphertext (as long as the
        // plaintext) and the 16 bytes of the tag.
        crypto::aesGcmEncryptInto(vk, nonce, plainUtf8, raw.data() + nonce.size());
    } catch (...) {
        // The per-value key is wiped on the failing path too, then the error goes on to the caller
        // unchanged.
        crypto::wipe(vk);
        throw;
    }
    crypto::wipe(vk);
    const QByteArray head = prefix.toLatin1();
    // Padded base64 makes 4 characters of each started group of 3 bytes: 33 raw bytes give 4 * (35
    // / 3) = 4 * 11 = 44, and 28 give 4 * (30 / 3) = 40.
    const qsizetype encoded = 4 * ((raw.size() + 2) / 3);
    // One byte more for the encoder's closing zero, cut off after.
    QByteArray out(head.size() + encoded + 1, Qt::Uninitialized);
    std::memcpy(out.data(), head.constData(), size_t(head.size()));
    // EVP_EncodeBlock() writes one unbroken line with padding and then a zero byte, for which the
    // extra byte was reserved. A line break in the text would be refused by strictBase64().
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + head.size()),
                    reinterpret_cast<const unsigned char*>(raw.constData()), int(raw.size()));
    out.truncate(head.size() + encoded);
    return out;
}

// A tooShort value leaves no line in the log, and neither does unopenable, which openSealedFile()
// has already logged with the path.
void logGcmFailure(GcmStatus status)
{
    if (status == GcmStatus::authFailed)
        Log::info(kTag, "GCM authentication failed - data may be tampered");
    else if (status == GcmStatus::badEncoding)
        Log::info(kTag, "Decryption error");
}

// Numbers the four identity compositions 0 to 3 as keys of Impl::derived: with the OS version but
// no UUID is 2, with both is 3. The current master key has no OS version, so its slot is 0 or 1.
int slotOf(bool withOsVersion, bool withUuid) { return (withOsVersion ? 2 : 0) | (withUuid ? 1 : 0); }

// Reads the preferences file afresh instead of asking the store, so the answer is about what is on
// disk and not what is in memory. A file that is missing or unparsable, or an entry that is not a
// string, counts as not persisted.
bool persistedOnDisk(const QString& path, const QString& key, const QString& value)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const auto doc = json::parse(f.readAll());
    if (!doc || !doc->is_object())
        return false;
    const auto it = doc->find(key.toStdString());
    return it != doc->end() && it->is_string() && it->get<std::string>() == value.toStdString();
}
}  // namespace

// The state that lasts between calls. The master key is empty until initLocked() sets it, which is
// why the writers test for a size of 32 before sealing.
struct SecureStorage::Impl {
    QByteArray masterKey;
    bool masterWithUuid = false;  // whether the system UUID is part of the current key's password
    // The identity as collected at initialization. deriveSlot() and decryptLegacyV1() build their
    // passwords from it, so the compositions differ only in the parts put in or left out, and in a
    // UUID that arrived late.
    MachineIdentity::Parts parts;

    // Keys of the other identity compositions and of the legacy format, derived on first need.
    AsyncLock deriveLock;
    std::map<int, std::optional<QByteArray>> derived;  // a present entry was settled (maybe to none)
    // An empty outer optional means the key was not derived yet; decryptLegacyV1() fills it on
    // first success.
    std::optional<std::optional<QByteArray>> v1Key;

    // Background rewrites still under way. The promise below is made when the count leaves 0 and
    // finished when it returns to 0, which is what settle() waits on.
    int pendingRewrites = 0;
    std::shared_ptr<QPromise<void>> idle;

    ~Impl()
    {
        crypto::wipe(masterKey);
        for (auto& [slot, key] : derived)
            if (key)
                crypto::wipe(*key);
    }
};

SecureStorage::SecureStorage() : SecureStorage(nullptr, nullptr) {}

// Either pointer may be null. The shared instance is then looked up at the time of use and not
// here, so building the object does not touch the other services.
SecureStorage::SecureStorage(PreferencesStore* preferences, MachineIdentity* identity)
    : d(std::make_unique<Impl>()), m_preferences(preferences), m_identity(identity)
{
}

SecureStorage::~SecureStorage() = default;

SecureStorage& SecureStorage::instance() { return ServiceSlot<SecureStorage>::get(); }

PreferencesStore& SecureStorage::prefs() { return m_preferences ? *m_preferences : PreferencesStore::instance(); }

// The storage's preference writes are made on a worker (see changePreferenceInWorker). Each is made under
// m_lock and awaited there, so they keep their order.
QCoro::Task<bool> SecureStorage::storePreference(QString key, std::optional<Json> value)
{
    // An empty value asks for the key's removal. The result tells whether the change was saved,
    // and callers that must not lose it turn false into an exception.
    co_return co_await changePreferenceInWorker(prefs(), std::move(key), std::move(value));
}

// Names as callers use them, before preferenceKey() is applied. read() hands a listed value to
// decode(), which refuses text without a known prefix. A name added here therefore needs its
// existing plain value converted, and migrateToV6() does that only until its marker is set.
const QStringList& SecureStorage::sensitiveNames()
{
    static const QStringList names = {
        "security_master_key", "security_master_key_salt", "security_key_timestamp", "security_key_id",
        "security_key_info", "security_aes_key_hash", "security_rsa_public_key", "security_rsa_private_key",
        "security_rsa_blob_tag_key",
        "security_crash_dump_key", "security_refresh_credential", "auth_api_token", "auth_api_auth_data",
        "auth_panel_cookie", "auth_v2_session_token", "auth_remembered_password", "lan_proxy_user",
        "lan_proxy_pass", "device_id", "device_registered_at", "user_id", "airport_config",
        "airport_config_timestamp", "runtime_airport_id", "middleware_nodes", "api_domain_nodes",
        "api_domain_sticky", "user_subscriptions", "cached_subscription_url",
    };
    return names;
}

bool SecureStorage::isSensitive(const QString& name) { return sensitiveNames().contains(name); }

// A file-backed name must also stand in sensitiveNames(): initLocked() looks there for the files
// whose leftovers it clears. Its value is too large to sit in the preferences file, which is read
// and parsed as a whole.
bool SecureStorage::isFileBacked(const QString& name) { return name == QLatin1String("cached_subscription_url"); }

// The preference key names the file and also goes into the value's encryption key, so a file
// renamed to another key would not open.
QString SecureStorage::sealedFilePath(const QString& name)
{
    return QFileInfo(prefs().filePath()).absolutePath() + "/" + preferenceKey(name) + ".sealed";
}

namespace {

// A copy of a key that a worker owns and wipes (the store's own key is never shared with a worker).
QByteArray ownCopy(const QByteArray& key) { return QByteArray(key.constData(), key.size()); }

// What a worker found in a sealed file.
struct SealedRead {
    bool present = false;  // the file exists
    // Stays authFailed when the text has the right prefix but the key does not have 32 bytes; the
    // text is then kept and another key can be tried.
    GcmStatus status = GcmStatus::authFailed;
    QByteArray stored;  // the file's text, kept when the key did not open it (another key may)
    QByteArray plain;   // the value's UTF-8
};

// Runs on a worker and so works from its arguments alone. The caller has to tell three outcomes
// apart: no file, which sends it to the preferences; a file that could not be opened; and a file
// that was read, whose status says how decryption went.
SealedRead openSealedFile(const QString& path, QByteArray key, const QString& preferenceKey)
{
    SealedRead r;
    QFile f(path);
    if (!f.exists())
        return r;
    r.present = true;
    if (!f.open(QIODevice::ReadOnly)) {
        // Not a decryption failure: nothing was read, so nothing can be said about the content.
        Log::info(kTag, "cannot open the sealed value " + path + ": " + f.errorString());
        r.status = GcmStatus::unopenable;
        crypto::wipe(key);
        return r;
    }
    // Kept as the bytes it is: the text is Latin-1 by its format.
    const QByteArray stored = f.readAll();
    if (stored.startsWith(kV3.toLatin1()) && key.size() == 32) {
        GcmBytes opened = openGcmBytes(key, stored, preferenceKey, kV3);
        r.status = opened.status;
        r.plain = withoutByteOrderMark(std::move(opened.plain));
    } else if (!stored.startsWith(kV3.toLatin1())) {
        // Without the v3 prefix no key can help, so this status keeps the caller from deriving the
        // other one.
        r.status = GcmStatus::badEncoding;
    }
    // Kept for this status only, as the retry under the other key is its one use and the text may
    // be megabytes.
    if (r.status == GcmStatus::authFailed)
        r.stored = stored;
    crypto::wipe(key);
    return r;
}

}  // namespace

// ---- format primitives -------------------------------------------------------------------------

QByteArray SecureStorage::valueKey(const QByteArray& key, const QString& preferenceKey)
{
    // Gives each preference key an encryption key of its own under the same master key, so a
    // sealed text copied to another preference key fails authentication. For the same reason a
    // value does not survive a change of its preference key without being sealed again.
    return crypto::hmacSha256(key, QByteArray(VABRIX_SECURE_VALUE_KEY_LABEL) + preferenceKey.toUtf8());
}

// Slow on purpose through its iteration count, so callers run it on a worker. The same password
// and salt have to give the same 32 bytes at each start, as the key itself is not stored.
QByteArray SecureStorage::deriveMasterKey(const QString& password, const QByteArray& salt)
{
    return crypto::pbkdf2Sha256(password.toUtf8(), salt, kPbkdf2Iterations, 32);
}

// The nonce must not repeat under the same key: GCM loses both secrecy and authentication when it
// does. encryptValue() draws a random one for each call.
QString SecureStorage::encryptGcmWith(const QByteArray& key, const QString& plaintext, const QString& preferenceKey,
                                      const QByteArray& nonce, const QString& prefix)
{
    return QString::fromLatin1(sealGcm(key, plaintext.toUtf8(), preferenceKey, nonce, prefix));
}

// Callers that try several keys in turn pass false for logTamper, since a miss under the first key
// is expected there and would be logged as tampering.
std::optional<QString> SecureStorage::decryptGcm(const QByteArray& key, const QString& stored,
                                                 const QString& preferenceKey, const QString& prefix, bool logTamper)
{
    const GcmResult r = openGcm(key, stored, preferenceKey, prefix);
    if (r.status == GcmStatus::ok)
        return r.text;
    if (logTamper)
        logGcmFailure(r.status);
    return std::nullopt;
}

// Rebuilds the key of the oldest format. The order of the parts, the separator and the round texts
// all enter the result, so a change to any of them leaves those values unreadable.
QByteArray SecureStorage::legacyV1Key(const QStringList& identityPartsWithOsVersion)
{
    const QString passphrase = QStringLiteral(VABRIX_LEGACY_V1_PASSPHRASE);
    const QString joined = (QStringList{passphrase} + identityPartsWithOsVersion).join(MachineIdentity::kSeparator);
    QByteArray h = crypto::sha256(joined.toUtf8());
    // Each round is keyed with the digest of the one before, and its message is the round number,
    // the separator and the passphrase. The rounds therefore have to run in sequence, from 0 to
    // 9999.
    for (int r = 0; r < 10000; ++r)
        h = crypto::hmacSha256(h, (QString::number(r) + MachineIdentity::kSeparator + passphrase).toUtf8());
    return h;
}

// Opens base64 of iv (16 bytes) | ciphertext | MAC (32 bytes). It answers none for a foreign
// prefix, bad base64, a wrong MAC or text that is not UTF-8.
std::optional<QString> SecureStorage::decryptLegacyV1With(const QByteArray& v1Key, const QString& stored)
{
    if (!stored.startsWith(kV1))
        return std::nullopt;
    const auto raw = strictBase64(stored.mid(kV1.size()));
    // 16 + 32 = 48 bytes is the form of an empty text. Less than that would make the ciphertext
    // length below negative.
    if (!raw || raw->size() < 48)
        return std::nullopt;
    const QByteArray iv = raw->left(16);
    const QByteArray mac = raw->right(32);
    // With 58 raw bytes the ciphertext is the 58 - 48 = 10 bytes from offset 16.
    const QByteArray cipher = raw->mid(16, raw->size() - 48);
    // The MAC covers the iv and the ciphertext and is checked before anything is decrypted, so a
    // wrong key or altered data ends here. The comparison takes the same time wherever the first
    // difference lies.
    if (!crypto::constantTimeEquals(crypto::hmacSha256(v1Key, iv + cipher), mac))
        return std::nullopt;
    QByteArray plain(cipher.size(), '\0');
    // A stream cipher built from HMAC: each 32-byte block is XORed with HMAC(key, iv + counter).
    // For 40 bytes, block 0 covers 0 to 31 and block 1 covers 32 to 39, using 8 bytes of its
    // stream; block 2 would start at 64, so the loop ends.
    for (qsizetype block = 0; block * 32 < cipher.size(); ++block) {
        QByteArray counter(4, '\0');
        // The counter is written most significant byte first: block 258 becomes 00 00 01 02.
        // Another byte order would garble everything after the first block.
        for (int i = 0; i < 4; ++i)
            counter[i] = char((quint32(block) >> (24 - 8 * i)) & 0xFF);
        const QByteArray stream = crypto::hmacSha256(v1Key, iv + counter);
        for (qsizetype j = block * 32; j < cipher.size() && j < (block + 1) * 32; ++j)
            plain[j] = char(cipher[j] ^ stream[j - block * 32]);
    }
    auto text = strictUtf8(plain);
    crypto::wipe(plain);
    return text;
}

// Seals under the current master key in the v3 format. The nonce is new each time, so the same
// text gives a different stored form on each call, and stored forms cannot be compared to see
// whether a value changed.
QString SecureStorage::encryptValue(const QString& plaintext, const QString& preferenceKey)
{
    // Callers await initialization first; this turns a missing key into a write error instead of
    // sealing under something that could not be opened later.
    if (d->masterKey.size() != 32)
        throw SecureStorageWriteError("secure storage has no master key", folder());
    return encryptGcmWith(d->masterKey, plaintext, preferenceKey, crypto::randomBytes(kNonceLength), kV3);
}

// ---- write failures ----------------------------------------------------------------------------

SecureStorageWriteError::SecureStorageWriteError(const std::string& what, const QString& folder)
    : std::runtime_error(what), m_cause(causeIn(folder))
{
}

// Judges the cause from the state of the folder at the time the error is made. noRoom is what
// remains when nothing shows the folder to be unwritable; free space itself is not measured.
SecureStorageWriteError::Cause SecureStorageWriteError::causeIn(const QString& folder)
{
    // A folder that cannot be made is judged by the nearest one that is there.
    QString existing = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // Climbs until a directory exists: for /data/app/store with only /data present, /data is
    // judged. The root is its own parent, and the second test ends the loop there.
    while (!QFileInfo(existing).isDir() && QFileInfo(existing).absolutePath() != existing)
        existing = QFileInfo(existing).absolutePath();
#if defined(Q_OS_UNIX)
    const QByteArray path = QFile::encodeName(existing);
    struct statvfs fs {};
    // Asks about the mount first: a file system mounted read-only is recognised by its flag
    // whatever the folder's own permissions say.
    if (::statvfs(path.constData(), &fs) == 0 && (fs.f_flag & ST_RDONLY))
        return Cause::readOnly;
    // errno is looked at only when access() has failed, with no call in between that could change
    // it. Other errors do not prove the folder read-only and fall through to noRoom.
    if (::access(path.constData(), W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM))
        return Cause::readOnly;
#else
    if (!QFileInfo(existing).isWritable())
        return Cause::readOnly;
#endif
    return Cause::noRoom;
}

QString SecureStorage::folder() { return QFileInfo(prefs().filePath()).absolutePath(); }

// ---- initialisation ----------------------------------------------------------------------------

std::optional<QByteArray> SecureStorage::loadInstallSalt(PreferencesStore& prefs)
{
    QByteArray salt;
    QString saltText;
    // A stored salt that is empty, not base64 or not 32 bytes long counts as none, and a new one
    // is drawn below. The text is kept beside the bytes because the check on disk compares the
    // stored string itself.
    if (const auto stored = prefs.getString(kSaltKey); stored && !stored->isEmpty()) {
        if (const auto decoded = strictBase64(*stored); decoded && decoded->size() == 32) {
            salt = *decoded;
            saltText = *stored;
        }
    }
    if (salt.isEmpty()) {
        salt = crypto::randomBytes(32);
        saltText = QString::fromLatin1(salt.toBase64());
        Log::info(kTag, "New installation salt created");
    }
    // Every value is encrypted under a key derived from this salt: it must be on disk before the first
    // one is, or a lost write would make every secret of this run unreadable at the next start.
    if (!persistedOnDisk(prefs.filePath(), kSaltKey, saltText)) {
        // The store's own answer is not enough: the file is read again after the write, and only a
        // salt found there is used. Otherwise none is returned and initLocked() gives up, leaving
        // the next call to try again.
        if (!prefs.setString(kSaltKey, saltText) || !persistedOnDisk(prefs.filePath(), kSaltKey, saltText)) {
            Log::info(kTag, "Installation salt could not be stored; encryption unavailable until it can");
            return std::nullopt;
        }
    }
    return salt;
}

QCoro::Task<void> SecureStorage::init()
{
    // Tested here to spare the lock and again inside it: of several callers arriving together the
    // first initializes, and the others find the work done when their turn comes.
    if (!m_initialized)
    {
        // Lambdas are named before they meet co_await: GCC 12 destroys temporaries of a co_await
        // full-expression twice.
        auto action = [this]() -> QCoro::Task<void> {
            if (!m_initialized)
                co_await initLocked();
        };
        co_await m_lock.synchronized(std::move(action));
    }
    // Outside the lock taken above, because the migration takes m_lock itself for each of its
    // changes. Later calls return from it at once.
    co_await migrateToV6();
}

QCoro::Task<void> SecureStorage::ensureInitialized()
{
    // m_initialized is set before the migration has finished, so a caller arriving in between goes
    // on without waiting for it. The migration allows for this by comparing a value with what it
    // read before replacing it.
    if (!m_initialized)
        co_await init();
}

QCoro::Task<void> SecureStorage::readyToRead()
{
    co_await ensureInitialized();
    // A turn of the store's lock of its own: the lock is taken in call order, so the turn comes after every
    // change queued before it.
    auto nothing = []() -> QCoro::Task<void> { co_return; };
    co_await m_lock.synchronized(std::move(nothing));
}

// Runs with m_lock held by init(). The members are set only after all the awaited steps have
// succeeded, so a failure leaves the object uninitialized and the next call starts over.
QCoro::Task<void> SecureStorage::initLocked()
{
    // Read, and stored when new, on a worker: the store's synced write of a new salt must not hold the
    // interface thread.
    auto load = [store = &prefs()] { return loadInstallSalt(*store); };
    const auto salt = co_await runInWorker(std::move(load));
    if (!salt)
        throw SecureStorageWriteError("installation salt could not be stored", folder());
    MachineIdentity& identity = m_identity ? *m_identity : MachineIdentity::instance();
    const MachineIdentity::Parts parts = co_await identity.collect();
    // Whether the UUID was there is remembered with the key: a later start may find it otherwise,
    // and alternateMasterKey() then has to try the opposite.
    const bool withUuid = !parts.uuid.isEmpty();
    // The OS version is left out of the password, so a system upgrade does not change the key.
    const QString password = MachineIdentity::join(MachineIdentity::compose(parts, false, true));
    auto job = [password, saltBytes = *salt] { return deriveMasterKey(password, saltBytes); };
    QByteArray key = co_await runInWorker(std::move(job));
    d->parts = parts;
    d->masterWithUuid = withUuid;
    d->masterKey = key;
    // Entered as already derived, so that deriveSlot() does not repeat the PBKDF2 run for this
    // composition.
    d->derived[slotOf(false, withUuid)] = key;
    // Set after the key is in place, as other calls read this flag without the lock and then use
    // the key.
    m_initialized = true;
    Log::info(kTag, "Initialized with AES-256-GCM + PBKDF2 (v3)");
    // Sealed values are written beside their file and moved over it; a kill in between leaves the copy
    // (up to the size of a whole subscription source) behind.
    for (const QString& name : sensitiveNames())
        if (isFileBacked(name))
            AtomicFile::removeStaleLeftovers(sealedFilePath(name), kTag);
}

// ---- keys of other compositions and formats ---------------------------------------------------

QCoro::Task<std::optional<QByteArray>> SecureStorage::alternateMasterKey()
{
    // The same composition as the current key but with the UUID choice reversed: if the master key
    // is slot 1, this is slot 0.
    co_return co_await deriveSlot(false, !d->masterWithUuid);
}

QCoro::Task<std::optional<QByteArray>> SecureStorage::legacyV2Key()
{
    // The v2 format had the OS version in the password. This variant treats the UUID as the
    // current key does, and alternateLegacyV2Key() covers the opposite case.
    co_return co_await deriveSlot(true, d->masterWithUuid);
}

QCoro::Task<std::optional<QByteArray>> SecureStorage::alternateLegacyV2Key()
{
    co_return co_await deriveSlot(true, !d->masterWithUuid);
}

// Derives (once; concurrent callers share the result) the key of one identity composition. A
// composition that needs a UUID this machine does not have answers none; one whose UUID read has not
// finished yet waits for it.
QCoro::Task<std::optional<QByteArray>> SecureStorage::deriveSlot(bool withOs, bool withUuid)
{
    const int slot = slotOf(withOs, withUuid);
    Impl* d = this->d.get();
    MachineIdentity& identity = m_identity ? *m_identity : MachineIdentity::instance();
    PreferencesStore& prefs = this->prefs();
    auto action = [d, &identity, &prefs, withOs, withUuid, slot]() -> QCoro::Task<void> {
        // Checked under the lock, so callers waiting for the same slot find the first one's
        // result. An entry holding none counts too: a composition that failed once is not tried
        // again in this process.
        if (d->derived.count(slot))
            co_return;
        MachineIdentity::Parts parts = d->parts;
        if (withUuid && parts.uuid.isEmpty()) {
            if (!parts.uuidLate) {
                d->derived[slot] = std::nullopt;
                co_return;
            }
            // A read that has still not finished is given up for this process; the value stays
            // stored as it is and the next start tries again.
            const auto late = co_await identity.uuidEventually();
            if (!late || late->isEmpty()) {
                d->derived[slot] = std::nullopt;
                co_return;
            }
            parts.uuid = *late;
        }
        // Empties the UUID even when the machine has one; the password is built from these parts,
        // and this is what makes the composition one without it.
        if (!withUuid)
            parts.uuid.clear();
        QByteArray salt;
        try {
            // The salt is taken from the store again, since Impl keeps only the keys. It must
            // decode to the same 32 bytes as at initialization, or the key would match nothing
            // stored.
            const auto saltText = prefs.getString(SecureStorage::kSaltKey);
            const auto decoded = saltText ? strictBase64(*saltText) : std::nullopt;
            if (!decoded || decoded->size() != 32) {
                d->derived[slot] = std::nullopt;
                co_return;
            }
            salt = *decoded;
            const QString password = MachineIdentity::join(MachineIdentity::compose(parts, withOs, true));
            auto job = [password, salt] { return SecureStorage::deriveMasterKey(password, salt); };
            d->derived[slot] = co_await runInWorker(std::move(job));
        } catch (const std::exception& e) {
            Log::info(kTag, QStringLiteral("%1 derivation failed: %2")
                                .arg(withOs ? "Legacy v2 master key" : "Alternate master key", QString::fromUtf8(e.what())));
            // Recorded as none, so the callers treat the value as not openable under this
            // composition instead of failing themselves.
            d->derived[slot] = std::nullopt;
        }
    };
    // A lock apart from m_lock: a read that needs another key does not hold up the writes while
    // PBKDF2 runs.
    co_await d->deriveLock.synchronized(std::move(action));
    const auto it = d->derived.find(slot);
    co_return it == d->derived.end() ? std::nullopt : it->second;
}

QCoro::Task<std::optional<QString>> SecureStorage::decryptLegacyV1(QString stored)
{
    // No lock is held across the await, so two first calls may both derive the key; the inputs are
    // the same and so is the result.
    if (!d->v1Key) {
        QStringList parts = MachineIdentity::compose(d->parts, true, false);
        try {
            auto job = [parts] { return legacyV1Key(parts); };
            d->v1Key = co_await runInWorker(std::move(job));
        } catch (...) {
            // The member stays unset, so unlike in deriveSlot() the next call tries the derivation
            // again.
            co_return std::nullopt;
        }
    }
    if (!*d->v1Key)
        co_return std::nullopt;
    co_return decryptLegacyV1With(**d->v1Key, stored);
}

// ---- decoding ----------------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> SecureStorage::decode(QString stored, QString preferenceKey)
{
    // Turns each failure into none, exceptions included, so a reader sees an unreadable value like
    // an absent one. The prefix decides the first key: the master key for v3, the key with the OS
    // version for v2.
    try {
        if (stored.startsWith(kV3) || stored.startsWith(kV2)) {
            const bool current = stored.startsWith(kV3);
            const QString prefix = current ? kV3 : kV2;
            // No co_await inside a conditional expression: GCC 12 mishandles the temporaries there.
            std::optional<QByteArray> primary;
            if (current)
                primary = d->masterKey;
            else
                primary = co_await legacyV2Key();
            GcmResult r{GcmStatus::authFailed, {}};
            if (primary)
                r = openGcm(*primary, stored, preferenceKey, prefix);
            if (r.status == GcmStatus::ok) {
                // A v2 value that opened is stored again as v3 in the background, while the caller
                // gets its text without waiting for that.
                if (!current)
                    rewriteInBackground(preferenceKey, stored, r.text);
                co_return r.text;
            }
            // Bad base64 or a text too short would fail the same way under the other key, so its
            // costly derivation is skipped.
            if (r.status != GcmStatus::authFailed) {
                logGcmFailure(r.status);
                co_return std::nullopt;
            }
            // The UUID may have been part of the password when the value was written and not now (or
            // the reverse) because its read came late: the other composition still opens it.
            std::optional<QByteArray> other;
            if (current)
                other = co_await alternateMasterKey();
            else
                other = co_await alternateLegacyV2Key();
            if (other) {
                const GcmResult r2 = openGcm(*other, stored, preferenceKey, prefix);
                if (r2.status == GcmStatus::ok) {
                    Log::info(kTag, "Value opened under the other identity composition; re-encrypting");
                    rewriteInBackground(preferenceKey, stored, r2.text);
                    co_return r2.text;
                }
            }
            // Logged only now that the other composition has failed as well; before that, a
            // mismatch may simply mean a UUID that was read late.
            if (primary)
                logGcmFailure(GcmStatus::authFailed);
            co_return std::nullopt;
        }
        // The text is returned but the stored form is left as it is; converting v1 values is done
        // by migrateToV6().
        if (stored.startsWith(kV1))
            co_return co_await decryptLegacyV1(stored);
        // Plain text under a sensitive name is refused and not returned, so a value written into
        // the preferences from outside is not taken for a sealed one.
        Log::info(kTag, "Unrecognized format for sensitive key, rejecting");
        co_return std::nullopt;
    } catch (...) {
        Log::info(kTag, "Decryption error");
        co_return std::nullopt;
    }
}

void SecureStorage::rewriteInBackground(QString preferenceKey, QString seenStored, QString plaintext)
{
    // The increment gives the old count, so only the first of several overlapping rewrites makes
    // the promise and the later ones share it.
    if (d->pendingRewrites++ == 0) {
        d->idle = std::make_shared<QPromise<void>>();
        d->idle->start();
    }
    // The task is not awaited: a QCoro task starts when called and runs on after its handle is
    // dropped. The strings go by value because the coroutine outlives this call.
    rewrite(std::move(preferenceKey), std::move(seenStored), std::move(plaintext));
}

QCoro::Task<void> SecureStorage::rewrite(QString preferenceKey, QString seenStored, QString plaintext)
{
    // A failed rewrite loses nothing, as the old stored form stays and can be opened the same way
    // at the next read; hence the empty handler.
    try {
        {
            auto action = [this, preferenceKey, seenStored, plaintext]() -> QCoro::Task<void> {
                // Another writer may have stored a newer value meanwhile; keep it.
                if (prefs().getString(preferenceKey) == seenStored) {
                    std::optional<Json> value = Json(encryptValue(plaintext, preferenceKey).toStdString());
                    co_await storePreference(preferenceKey, std::move(value));
                }
            };
            co_await m_lock.synchronized(std::move(action));
        }
    } catch (...) {
    }
    // Outside the try block, so that a failed rewrite is counted down too; otherwise settle()
    // would wait without end.
    if (--d->pendingRewrites == 0 && d->idle) {
        // Taken out of the member before finishing: whoever is woken by finish() may start a new
        // rewrite, which sets a new promise there.
        auto idle = std::move(d->idle);
        idle->finish();
    }
}

QCoro::Task<void> SecureStorage::settle()
{
    // A loop, because new rewrites may have begun with a promise of their own by the time the
    // awaited one is finished.
    while (d->pendingRewrites > 0 && d->idle) {
        QFuture<void> f = d->idle->future();
        co_await f;
    }
}

// ---- operations --------------------------------------------------------------------------------

QCoro::Task<std::optional<QByteArray>> SecureStorage::readSealed(QString name)
{
    const QString key = preferenceKey(name);
    // Reading, decoding and decrypting megabytes happens on a worker, with everything it needs
    // captured by value.
    auto job = [path = sealedFilePath(name), master = ownCopy(d->masterKey), key] {
        return openSealedFile(path, master, key);
    };
    SealedRead r = co_await runInWorker(std::move(job));
    if (!r.present) {
        // Left in the preferences file by an earlier release.
        const auto stored = prefs().getString(key);
        if (!stored)
            co_return std::nullopt;
        const std::optional<QString> text = co_await decode(*stored, key);
        if (!text)
            co_return std::nullopt;
        co_return text->toUtf8();
    }
    if (r.status == GcmStatus::ok)
        co_return std::move(r.plain);
    if (r.status == GcmStatus::unopenable)
        co_return std::nullopt;  // logged where it was found
    if (r.status == GcmStatus::authFailed) {
        // Written while the other identity composition made the key: opened with that one, then sealed again
        // under the current key.
        if (const std::optional<QByteArray> other = co_await alternateMasterKey()) {
            // Mutable because the worker wipes its own copy of the key. The byte-order mark is
            // dropped as in openSealedFile(), so both ways of opening give the same bytes.
            auto retry = [stored = r.stored, other = ownCopy(*other), key]() mutable {
                GcmBytes opened = openGcmBytes(other, stored, key, kV3);
                crypto::wipe(other);
                opened.plain = withoutByteOrderMark(std::move(opened.plain));
                return opened;
            };
            const GcmBytes opened = co_await runInWorker(std::move(retry));
            if (opened.status == GcmStatus::ok) {
                Log::info(kTag, "Value opened under the other identity composition; re-encrypting");
                try {
                    // Goes through writeUtf8() to take its turn under m_lock with the other
                    // changes. If the save fails the opened value is still returned, and the next
                    // read can open the file by the same way again.
                    co_await writeUtf8(name, opened.plain);
                } catch (const std::exception&) {
                }
                co_return opened.plain;
            }
        }
    }
    // Reached when the content was no valid sealed text or when neither composition opened it.
    logGcmFailure(r.status);
    co_return std::nullopt;
}

// Called with m_lock held, by write() and writeUtf8(), so saves of the same file follow one
// another.
QCoro::Task<void> SecureStorage::writeSealed(QString name, QByteArray utf8)
{
    if (d->masterKey.size() != 32)
        throw SecureStorageWriteError("secure storage has no master key", folder());
    const QString key = preferenceKey(name);
    // The value is shared with the worker, not copied: it is megabytes.
    auto job = [path = sealedFilePath(name), master = ownCopy(d->masterKey), key, value = std::move(utf8)]() mutable -> QString {
        QString why;
        try {
            // A value the reading could not open as UTF-8 is sealed as the text it stands for.
            if (!QByteArrayView(value).isValidUtf8())
                value = QString::fromUtf8(value).toUtf8();
            const QByteArray sealed = sealGcm(master, value, key, crypto::randomBytes(kNonceLength), kV3);
            crypto::wipe(master);
            // The worker reports failure as a text, and an empty one means saved. A failed write
            // without a reason therefore gets a text of its own, or it would pass for success.
            if (!AtomicFile::write(path, sealed, &why))
                return why.isEmpty() ? QStringLiteral("write failed") : why;
        } catch (const std::exception& e) {
            crypto::wipe(master);
            return QString::fromUtf8(e.what());
        }
        return {};
    };
    const QString failure = co_await runInWorker(std::move(job));
    // Thrown before the older copy in the preferences is touched, so a failed save does not remove
    // it.
    if (!failure.isEmpty())
        throw SecureStorageWriteError(("could not save " + name + ": " + failure).toStdString(), folder());
    // The copy an earlier release kept in the preferences file is superseded now.
    if (prefs().contains(key))
        co_await storePreference(key, std::nullopt);
}

// Answers none both for a value that is absent and for one that cannot be opened; containsKey()
// tells the two apart.
QCoro::Task<std::optional<QString>> SecureStorage::read(QString name)
{
    co_await readyToRead();
    if (isFileBacked(name)) {
        const std::optional<QByteArray> utf8 = co_await readSealed(name);
        if (!utf8)
            co_return std::nullopt;
        co_return QString::fromUtf8(*utf8);
    }
    const QString key = preferenceKey(name);
    const auto stored = prefs().getString(key);
    if (!stored)
        co_return std::nullopt;
    if (!isSensitive(name))
        co_return stored;
    co_return co_await decode(*stored, key);
}

QCoro::Task<void> SecureStorage::write(QString name, QString value)
{
    // Awaited before the lock is asked for, because init() needs m_lock itself.
    co_await ensureInitialized();
    {
        auto action = [this, name, value]() -> QCoro::Task<void> {
            if (isFileBacked(name)) {
                co_await writeSealed(name, value.toUtf8());
                co_return;
            }
            const QString key = preferenceKey(name);
            // Sealed inside the lock, right before storing. The preference key used here must be
            // the one decode() is given later, as it is part of the encryption key.
            std::optional<Json> stored = Json((isSensitive(name) ? encryptValue(value, key) : value).toStdString());
            if (!co_await storePreference(key, std::move(stored)))
                throw SecureStorageWriteError(("could not save " + name).toStdString(), folder());
        };
        co_await m_lock.synchronized(std::move(action));
    }
}

// For a file-backed name the bytes come straight from decryption, without a detour through
// QString, which would hold a large value a second time at two bytes per character.
QCoro::Task<std::optional<QByteArray>> SecureStorage::readUtf8(QString name)
{
    co_await readyToRead();
    if (isFileBacked(name))
        co_return co_await readSealed(name);
    const std::optional<QString> text = co_await read(name);
    if (!text)
        co_return std::nullopt;
    co_return text->toUtf8();
}

// The counterpart of readUtf8(): file-backed bytes go to writeSealed() as they are, the rest takes
// the way of write().
QCoro::Task<void> SecureStorage::writeUtf8(QString name, QByteArray utf8)
{
    if (!isFileBacked(name)) {
        co_await write(name, QString::fromUtf8(utf8));
        co_return;
    }
    co_await ensureInitialized();
    {
        auto action = [this, name, utf8 = std::move(utf8)]() -> QCoro::Task<void> { co_await writeSealed(name, utf8); };
        co_await m_lock.synchronized(std::move(action));
    }
}

QCoro::Task<void> SecureStorage::writeAll(QList<std::pair<QString, std::optional<QString>>> values)
{
    co_await ensureInitialized();
    {
        // All values are sealed first and then handed over in a single change. If sealing one of
        // them throws, none has been stored yet. A pair without a value asks for that name's
        // removal.
        auto action = [this, values]() -> QCoro::Task<void> {
            std::vector<std::pair<QString, std::optional<Json>>> changes;
            QStringList names;
            for (const auto& [name, value] : values) {
                // File-backed names live in files of their own and cannot be part of the single
                // preferences change. The assertion checks this in debug builds.
                Q_ASSERT(!isFileBacked(name));
                const QString key = preferenceKey(name);
                names << name;
                if (value)
                    changes.emplace_back(key, Json((isSensitive(name) ? encryptValue(*value, key) : *value).toStdString()));
                else
                    changes.emplace_back(key, std::nullopt);
            }
            if (!co_await changePreferencesInWorker(prefs(), std::move(changes)))
                throw SecureStorageWriteError(("could not save " + names.join(", ")).toStdString(), folder());
        };
        co_await m_lock.synchronized(std::move(action));
    }
}

// Bytes are stored as base64 text, and a text that is not strict base64 answers none just like a
// missing value.
QCoro::Task<std::optional<QByteArray>> SecureStorage::readBytes(QString name)
{
    const auto text = co_await read(name);
    if (!text)
        co_return std::nullopt;
    co_return strictBase64(*text);
}

QCoro::Task<void> SecureStorage::writeBytes(QString name, QByteArray bytes)
{
    co_await write(name, QString::fromLatin1(bytes.toBase64()));
}

QCoro::Task<std::optional<Json>> SecureStorage::readJson(QString name)
{
    const auto text = co_await read(name);
    if (!text)
        co_return std::nullopt;
    // Only an object is accepted: an array or a bare number reads back as none, even when
    // writeJson() stored it.
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object())
        co_return std::nullopt;
    co_return doc;
}

QCoro::Task<void> SecureStorage::writeJson(QString name, Json value) { co_await write(name, json::toText(value)); }

QCoro::Task<void> SecureStorage::writeInt(QString name, long long value) { co_await write(name, QString::number(value)); }

QCoro::Task<void> SecureStorage::remove(QString name)
{
    co_await ensureInitialized();
    {
        auto action = [this, name]() -> QCoro::Task<void> {
            // A removal that is not on disk comes back at the next start (a token after sign-out).
            if (isFileBacked(name)) {
                QFile sealed(sealedFilePath(name));
                // The file goes first. If it cannot be removed the error is thrown before the
                // preferences are changed; a file that does not exist is no failure.
                if (sealed.exists() && !sealed.remove())
                    throw SecureStorageWriteError(("could not remove " + name + ": " + sealed.errorString()).toStdString(), folder());
            }
            // Done for file-backed names as well: readSealed() falls back to the preferences when
            // the file is gone, and a copy left there would bring the value back.
            if (!co_await storePreference(preferenceKey(name), std::nullopt))
                throw SecureStorageWriteError(("could not save the removal of " + name).toStdString(), folder());
        };
        co_await m_lock.synchronized(std::move(action));
    }
}

// Tells whether something is stored, not whether it can be opened. For a file-backed name either
// the file or an older copy in the preferences will do.
QCoro::Task<bool> SecureStorage::containsKey(QString name)
{
    co_await readyToRead();
    co_return prefs().contains(preferenceKey(name)) || (isFileBacked(name) && QFile::exists(sealedFilePath(name)));
}

// ---- migration ---------------------------------------------------------------------------------

QCoro::Task<void> SecureStorage::migrateToV6()
{
    if (m_migrated || !m_initialized)
        co_return;
    // The marker is kept in the preferences, so a later process skips the migration; m_migrated
    // spares this one the lookup.
    if (prefs().getBool(kMigrationMarkerKey).value_or(false)) {
        m_migrated = true;
        co_return;
    }
    Log::info(kTag, "Starting v6 encryption migration...");
    int lifted = 0, reencrypted = 0, unrecoverable = 0;

    // Values kept unencrypted under their bare names. They move to the key preferenceKey() gives,
    // the one read() looks under.
    static const QStringList kLifted = {"api_domain_nodes", "api_domain_sticky", "user_subscriptions"};
    for (const QString& plainKey : kLifted) {
        try {
            const auto plain = prefs().getString(plainKey);
            if (!plain || plain->isEmpty())
                continue;
            const QString target = preferenceKey(plainKey);
            const QString value = *plain;
            {
                auto action = [this, target, value]() -> QCoro::Task<void> {
                    const auto existing = prefs().getString(target);
                    // A value already present under the new key wins and is not overwritten; the
                    // bare copy is removed below all the same.
                    if (!existing || existing->isEmpty()) {
                        std::optional<Json> sealed = Json(encryptValue(value, target).toStdString());
                        if (!co_await storePreference(target, std::move(sealed)))
                            throw SecureStorageWriteError("preferences store write failed", folder());
                    }
                };
                co_await m_lock.synchronized(std::move(action));
            }
            {
                // Comes after the sealed copy is saved: if sealing or storing throws, this step is
                // skipped and the plain value is still there.
                auto action = [this, plainKey]() -> QCoro::Task<void> { co_await storePreference(plainKey, std::nullopt); };
                co_await m_lock.synchronized(std::move(action));
            }
            ++lifted;
            Log::info(kTag, QStringLiteral("Lifted %1 → %2 (encrypted)").arg(plainKey, target));
        } catch (const std::exception& e) {
            Log::info(kTag, QStringLiteral("Lift failed for %1: %2").arg(plainKey, QString::fromUtf8(e.what())));
        }
    }

    for (const QString& name : sensitiveNames()) {
        try {
            const QString key = preferenceKey(name);
            const auto stored = prefs().getString(key);
            // Values already in the v3 format are passed over, so a second run does not seal them
            // again.
            if (!stored || stored->isEmpty() || stored->startsWith(kV3))
                continue;
            std::optional<QString> plain;
            if (stored->startsWith(kV2)) {
                if (auto k = co_await legacyV2Key())
                    plain = decryptGcm(*k, *stored, key, kV2, false);
                // The other UUID composition is derived only when the first did not open the
                // value, since each derivation is a full PBKDF2 run.
                if (!plain)
                    if (auto k = co_await alternateLegacyV2Key())
                        plain = decryptGcm(*k, *stored, key, kV2, false);
                if (!plain) {
                    // Counted and left untouched: decode() still tries v1 and v2 values when they
                    // are read.
                    ++unrecoverable;
                    Log::info(kTag, QStringLiteral("v2 decryption failed for %1 (osVersion drift?), leaving as-is").arg(name));
                    continue;
                }
            } else if (stored->startsWith(kV1)) {
                plain = co_await decryptLegacyV1(*stored);
                if (!plain) {
                    ++unrecoverable;
                    Log::info(kTag, QStringLiteral("v1 decryption failed for %1, skipping").arg(name));
                    continue;
                }
            } else {
                // Text without a known prefix is taken here as the plain value itself, where
                // decode() would refuse it.
                plain = *stored;
            }
            const QString fresh = encryptValue(*plain, key);
            const QString seen = *stored;
            // Shared with the action below, which sets it only when the new form was stored. A
            // value that changed meanwhile is thus not counted as encrypted.
            auto saved = std::make_shared<bool>(false);
            {
                // The key derivation above awaited: a value written or removed meanwhile is newer than
                // what was read, and stays as it is now.
                auto action = [this, key, fresh, seen, saved]() -> QCoro::Task<void> {
                    if (prefs().getString(key) != seen)
                        co_return;
                    std::optional<Json> value = Json(fresh.toStdString());
                    if (!co_await storePreference(key, std::move(value)))
                        throw SecureStorageWriteError("preferences store write failed", folder());
                    *saved = true;
                };
                co_await m_lock.synchronized(std::move(action));
            }
            if (*saved)
                ++reencrypted;
        } catch (const std::exception& e) {
            // A failure concerns this one name; the loop goes on with the rest.
            Log::info(kTag, QStringLiteral("Failed to migrate key %1: %2").arg(name, QString::fromUtf8(e.what())));
        }
    }

    if (lifted > 0 || reencrypted > 0 || unrecoverable > 0)
        Log::info(kTag, QStringLiteral("v4 migration complete: %1 in-place encrypted, %2 lifted from raw preferences "
                                       "store, %3 unrecoverable")
                            .arg(reencrypted)
                            .arg(lifted)
                            .arg(unrecoverable));
    {
        // Written after both passes, so a process that ends midway runs the migration again at the
        // next start. That run passes over what is already v3 and keeps filled targets.
        auto action = [this]() -> QCoro::Task<void> {
            std::optional<Json> done = Json(true);
            co_await storePreference(QString::fromLatin1(kMigrationMarkerKey), std::move(done));
        };
        co_await m_lock.synchronized(std::move(action));
    }
    m_migrated = true;
}
