#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "common/TestSupport.h"
#include "foundation/Clock.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/MachineIdentity.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SecureStorage.h"

// An SMBIOS table in the Windows 'RSMB' form: header, a type-0 structure with strings, a type-1
// structure holding the UUID bytes (as stored), an end-of-table structure.
inline QByteArray smbiosTableWithUuid(const QByteArray& storedUuid, int type1Length = 27)
{
    QByteArray t(8, '\0');
    QByteArray type0("\x00\x18\x00\x00", 4);
    type0 += QByteArray(0x18 - 4, '\x01');
    t += type0 + QByteArray("abc\0de\0\0", 8);
    QByteArray type1(type1Length, '\0');
    type1[0] = 1;
    type1[1] = char(type1Length);
    for (int i = 0; i < 16 && 8 + i < type1Length; ++i)
        type1[8 + i] = storedUuid[i];
    t += type1 + QByteArray("\0\0", 2);
    t += QByteArray("\x7f\x04\x00\x00\0\0", 6);
    return t;
}

inline QByteArray sampleUuidBytes() { return QByteArray::fromHex("00112233445566778899AABBCCDDEEFF"); }
inline QString sampleUuidText() { return QStringLiteral("33221100-5544-7766-8899-AABBCCDDEEFF"); }

// Identity inputs a test controls. The UUID read can be delayed (it runs on a worker).
struct FakeIdentity {
    // While false the UUID read blocks (up to 10 s), as a slow firmware read would.
    std::shared_ptr<std::atomic<bool>> uuidReleased = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> hasUuid = std::make_shared<std::atomic<bool>>(true);
    // How many times the identity was collected: once per initialisation of a store.
    std::shared_ptr<std::atomic<int>> collections = std::make_shared<std::atomic<int>>(0);
    QString host = "test-host";
    QString os = "Linux 6.1 test";
    QString profile = "/home/tester";

    MachineIdentity::Inputs inputs() const
    {
        MachineIdentity::Inputs in;
        auto released = uuidReleased;
        auto has = hasUuid;
        in.readSmbiosTable = [released, has]() -> std::optional<QByteArray> {
            for (int i = 0; i < 10000 && !*released; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!*has)
                return std::nullopt;
            return smbiosTableWithUuid(sampleUuidBytes());
        };
        const QString h = host, o = os, p = profile;
        auto collected = collections;
        in.hostName = [h, collected] {
            ++*collected;
            return h;
        };
        in.platformName = [] { return QStringLiteral("linux"); };
        in.osVersion = [o] { return o; };
        in.profileFolder = [p] { return p; };
        return in;
    }
};

// Whether the task ends in an error. (runTask cannot be used for that: QCoro's waitFor never
// returns when the awaited task throws.)
inline QCoro::Task<bool> endsInError(QCoro::Task<void> task)
{
    try {
        co_await task;
        co_return false;
    } catch (...) {
        co_return true;
    }
}
inline bool throwsIn(QCoro::Task<void>&& task) { return runTask(endsInError(std::move(task))); }

// Shrinks every scaled time-out for the life of the object.
class TimeScale {
public:
    explicit TimeScale(double factor) : m_previous(Timing::scale()) { Timing::setScale(factor); }
    ~TimeScale() { Timing::setScale(m_previous); }

private:
    double m_previous;
};

// Collects log lines for the duration of a test.
class LogCapture {
public:
    LogCapture()
    {
        Log::clearCaptured();
        Log::setCapture(true);
    }
    ~LogCapture()
    {
        Log::setCapture(false);
        Log::clearCaptured();
    }
    QStringList lines() const { return Log::captured(); }
    int count(const QString& fragment) const
    {
        int n = 0;
        for (const QString& l : Log::captured())
            n += l.contains(fragment);
        return n;
    }
    bool anyContains(const QString& fragment) const { return count(fragment) > 0; }
    void clear() { Log::clearCaptured(); }
};

// One installation: a preferences file under a temporary root and an identity; stores opened on it
// behave like successive runs of the client.
class Installation {
public:
    explicit Installation(TempAppRoot& root) : m_path(root.file("support/preferences.json")) {}
    explicit Installation(QString prefsPath) : m_path(std::move(prefsPath)) {}

    // Values on disk before the next open (as an older version or an earlier run left them).
    void preset(const QString& key, const Json& value)
    {
        PreferencesStore p(m_path);
        p.set(key, value);
    }

    QString prefsPath() const { return m_path; }

    // A fresh "process": new preferences store read from disk, new identity, new secure store.
    SecureStorage& open(const FakeIdentity& id = FakeIdentity())
    {
        m_storage.reset();
        m_identity.reset();
        m_prefs = std::make_unique<PreferencesStore>(m_path);
        m_identity = std::make_unique<MachineIdentity>(id.inputs());
        m_storage = std::make_unique<SecureStorage>(m_prefs.get(), m_identity.get());
        return *m_storage;
    }
    PreferencesStore& prefs() { return *m_prefs; }
    SecureStorage& storage() { return *m_storage; }
    MachineIdentity& identity() { return *m_identity; }

    ~Installation()
    {
        m_storage.reset();
        m_identity.reset();
    }

private:
    QString m_path;
    std::unique_ptr<PreferencesStore> m_prefs;
    std::unique_ptr<MachineIdentity> m_identity;
    std::unique_ptr<SecureStorage> m_storage;
};
