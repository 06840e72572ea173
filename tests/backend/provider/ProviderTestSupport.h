#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "backend/provider/ProviderBuildSettings.h"
#include "common/TestSupport.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/MachineIdentity.h"
#include "foundation/DetachedTasks.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SecureStorage.h"

// A fresh installation for one provider test: temporary folders, a preferences file, a fixed machine
// identity, an encrypted store and an empty memory cache, and the built-in base URLs pointed at a local
// address (restored afterwards). Captures log lines.
class ProviderFixture {
public:
    ProviderFixture()
    {
        m_prefs = std::make_unique<PreferencesStore>(m_root.file("support/preferences.json"));
        MachineIdentity::Inputs in;
        in.readSmbiosTable = []() -> std::optional<QByteArray> { return std::nullopt; };
        in.hostName = [] { return QStringLiteral("test-host"); };
        in.platformName = [] { return QStringLiteral("linux"); };
        in.osVersion = [] { return QStringLiteral("Linux test"); };
        in.profileFolder = [] { return QStringLiteral("/home/tester"); };
        m_identity = std::make_unique<MachineIdentity>(in);
        m_storage = std::make_unique<SecureStorage>(m_prefs.get(), m_identity.get());
        m_cache = std::make_unique<ApiMemoryCache>();
        setPrimary(QStringLiteral("http://127.0.0.1:9"));
        Log::clearCaptured();
        Log::setCapture(true);
    }
    ~ProviderFixture()
    {
        // Work still on its way to the store (a sign-out's removals, started by nobody who waits) ends
        // before the store does.
        DetachedTasks::drain(std::chrono::seconds(30));
        Log::setCapture(false);
        Log::clearCaptured();
        ProviderBuildSettings::setApiBaseUrls(std::nullopt, std::nullopt);
        ProviderBuildSettings::setBuiltInAirportId(std::nullopt);
    }

    void setPrimary(const QString& primary, const QString& fallback = {})
    {
        ProviderBuildSettings::setApiBaseUrls(primary, fallback);
    }

    SecureStorage& storage() { return *m_storage; }
    ApiMemoryCache& cache() { return *m_cache; }

    std::optional<QString> read(const QString& key) { return runTask(m_storage->read(key)); }
    void write(const QString& key, const QString& value) { runTask(m_storage->write(key, value)); }

    int logged(const QString& fragment) const
    {
        int n = 0;
        for (const QString& line : Log::captured())
            n += line.contains(fragment);
        return n;
    }

private:
    TempAppRoot m_root;
    std::unique_ptr<PreferencesStore> m_prefs;
    std::unique_ptr<MachineIdentity> m_identity;
    std::unique_ptr<SecureStorage> m_storage;
    std::unique_ptr<ApiMemoryCache> m_cache;
};
