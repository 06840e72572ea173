#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include "foundation/AsyncLock.h"
#include "foundation/Json.h"

class MachineIdentity;
class PreferencesStore;

// A value (or its removal, or the installation salt every value is sealed under) that could not be put on
// disk: a full or read-only disk, not a fault of the value. The text names the value for the log; a screen
// shows its own words for the cause instead. Every failure the store raises is one of these.
class SecureStorageWriteError : public std::runtime_error {
public:
    enum class Cause {
        noRoom,    // the disk refused the write: full, or a refusal that cannot be told apart from full
        readOnly,  // the folder the store lives in (or its whole file system) takes no writes
    };
    explicit SecureStorageWriteError(const std::string& what, Cause cause = Cause::noRoom)
        : std::runtime_error(what), m_cause(cause) {}
    // The cause read from the folder a write into it failed in (or its nearest existing parent).
    SecureStorageWriteError(const std::string& what, const QString& folder);
    Cause cause() const { return m_cause; }
    static Cause causeIn(const QString& folder);

private:
    Cause m_cause;
};

// The client's encrypted local store. Owns the master key (derived from the machine identity and the
// per-installation salt, never stored), the legacy keys of older value formats and the one-time
// migration to the current format. Values live in the preferences store under "secure_" + name;
// names in the sensitive list are always written as "ENCv3:" values (AES-256-GCM under a per-value
// key), every other name as plain text.
//
// A value too large for the preferences file (the remembered subscription source: megabytes of node
// credentials) is sealed the same way into a file of its own beside it ("secure_<name>.sealed"), encrypted
// and written atomically on a worker: in the preferences file it would be written again by every later save
// of any setting, and its encryption and save would hold the interface thread. A value of such a name that an
// earlier release left in the preferences file is still read there, and moves to the file at its next write.
//
// Every operation initialises the store first. Reads never fail because of stored content: a value
// that does not decrypt answers none. Writes of a sensitive value fail (throw) when no master key
// can be had, e.g. because the installation salt could not be stored durably.
class SecureStorage {
public:
    SecureStorage();  // the process-wide preferences store and machine identity
    // Tests: an explicit preferences store and identity (neither owned; both must outlive the store).
    SecureStorage(PreferencesStore* preferences, MachineIdentity* identity);
    ~SecureStorage();

    static SecureStorage& instance();

    // Initialisation: salt, master key, then the migration of older formats (once per installation).
    // Throws when the salt cannot be made durable or the key derivation fails; the next call retries.
    QCoro::Task<void> init();
    QCoro::Task<void> ensureInitialized();
    // Initialised, and every change asked for before this call has landed: a read sees the writes and
    // removals its caller made before it, whatever else waits for the store.
    QCoro::Task<void> readyToRead();
    bool isInitialized() const { return m_initialized; }

    QCoro::Task<std::optional<QString>> read(QString name);
    QCoro::Task<void> write(QString name, QString value);
    // The same values as the UTF-8 of their texts. A value kept in a sealed file of its own (megabytes) is
    // sealed and opened as the bytes it is, never as a text; it must be UTF-8 (what is not is taken as the
    // text it would decode to). What is stored is what write stores for the value's text.
    QCoro::Task<std::optional<QByteArray>> readUtf8(QString name);
    QCoro::Task<void> writeUtf8(QString name, QByteArray utf8);
    // Several values in one save of the preferences file (a value of none removes its name): all of them
    // change, or none (then it throws, as write does). Values that belong together (a key and its id) are
    // never seen apart, and the save is one synced write instead of one per value. Not for the names kept
    // in a sealed file of their own.
    QCoro::Task<void> writeAll(QList<std::pair<QString, std::optional<QString>>> values);
    QCoro::Task<std::optional<QByteArray>> readBytes(QString name);
    QCoro::Task<void> writeBytes(QString name, QByteArray bytes);
    QCoro::Task<std::optional<Json>> readJson(QString name);   // an object, else none
    QCoro::Task<void> writeJson(QString name, Json value);
    QCoro::Task<void> writeInt(QString name, long long value);
    QCoro::Task<void> remove(QString name);
    QCoro::Task<bool> containsKey(QString name);

    // Completes once every background rewrite (of a legacy or other-composition value) started so far
    // has finished; tests and shutdown await it.
    QCoro::Task<void> settle();

    static const QStringList& sensitiveNames();
    static bool isSensitive(const QString& name);
    static QString preferenceKey(const QString& name) { return "secure_" + name; }
    // Names whose values live in a sealed file of their own (see above), and where that file is.
    static bool isFileBacked(const QString& name);
    QString sealedFilePath(const QString& name);

    static constexpr const char* kSaltKey = "secure_install_salt_v2";
    static constexpr const char* kMigrationMarkerKey = "secure_encrypted_migration_v6";

    // Format primitives, exposed for the migration, the tests and the legacy vectors.
    static QByteArray valueKey(const QByteArray& key, const QString& preferenceKey);
    static QByteArray deriveMasterKey(const QString& password, const QByteArray& salt);  // blocking
    static QByteArray legacyV1Key(const QStringList& identityPartsWithOsVersion);       // blocking
    static std::optional<QString> decryptLegacyV1With(const QByteArray& v1Key, const QString& stored);
    // "ENCv3:"/"ENCv2:" style value under key for preferenceKey, with the given nonce.
    static QString encryptGcmWith(const QByteArray& key, const QString& plaintext, const QString& preferenceKey,
                                  const QByteArray& nonce, const QString& prefix);
    // decrypted text, or none; logTamper controls the tampering log line.
    static std::optional<QString> decryptGcm(const QByteArray& key, const QString& stored, const QString& preferenceKey,
                                             const QString& prefix, bool logTamper = true);

    QString folder();  // where the preferences file and the sealed files lie

private:
    struct Impl;

    QCoro::Task<void> initLocked();
    QCoro::Task<void> migrateToV6();
    QCoro::Task<std::optional<QString>> decode(QString stored, QString preferenceKey);
    QCoro::Task<std::optional<QByteArray>> legacyV2Key();
    QCoro::Task<std::optional<QByteArray>> alternateMasterKey();
    QCoro::Task<std::optional<QByteArray>> alternateLegacyV2Key();
    QCoro::Task<std::optional<QByteArray>> deriveSlot(bool withOsVersion, bool withUuid);
    QCoro::Task<std::optional<QString>> decryptLegacyV1(QString stored);
    QString encryptValue(const QString& plaintext, const QString& preferenceKey);
    QCoro::Task<std::optional<QByteArray>> readSealed(QString name);
    QCoro::Task<void> writeSealed(QString name, QByteArray utf8);
    void rewriteInBackground(QString preferenceKey, QString seenStored, QString plaintext);
    QCoro::Task<void> rewrite(QString preferenceKey, QString seenStored, QString plaintext);
    static std::optional<QByteArray> loadInstallSalt(PreferencesStore& prefs);
    QCoro::Task<bool> storePreference(QString key, std::optional<Json> value);
    PreferencesStore& prefs();

    std::unique_ptr<Impl> d;
    PreferencesStore* m_preferences = nullptr;
    MachineIdentity* m_identity = nullptr;
    bool m_initialized = false;
    bool m_migrated = false;
    AsyncLock m_lock;
};
