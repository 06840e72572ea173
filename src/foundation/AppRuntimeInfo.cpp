/*
 * Settles the app's version, build and core version and announces changes through one signal.
 * ensureLoaded() runs loadAll() once per object: appVersion() publishes the app's part first,
 * without waiting, then load() fetches the core version. Both parts build on m_current and go
 * through publish(), so neither overwrites the other's fields. Overlapping calls await the same
 * task, held in Shared.
 */
#include "foundation/AppRuntimeInfo.h"

#include <QCoreApplication>

#include "foundation/BuildInfo.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SharedTask.h"

struct AppRuntimeInfo::Shared {
    std::shared_ptr<SharedTask<void>> full;
    std::shared_ptr<SharedTask<void>> core;
};

AppRuntimeInfo::AppRuntimeInfo()
    : m_builtInVersion(BuildInfo::appVersion()),
      m_builtInBuild(BuildInfo::buildNumber()),
      m_current{BuildInfo::appVersion(), BuildInfo::buildNumber(), std::nullopt},
      m_shared(std::make_shared<Shared>())
{
    // Runs when called, not here, so an application version set after construction still counts.
    // The empty build number leaves the built-in one in place.
    m_packageInfo = [] {
        return PackageInfo{QCoreApplication::applicationVersion(), QString()};
    };
}

AppRuntimeInfo::~AppRuntimeInfo() = default;

AppRuntimeInfo& AppRuntimeInfo::instance() { return ServiceSlot<AppRuntimeInfo>::get(); }

void AppRuntimeInfo::setBuiltIn(QString version, QString build)
{
    m_builtInVersion = std::move(version);
    m_builtInBuild = std::move(build);
}

void AppRuntimeInfo::publish(const RuntimeInfo& value)
{
    if (value == m_current)
        return;
    m_current = value;
    Q_EMIT changed(m_current);
}

QCoro::Task<void> AppRuntimeInfo::ensureLoaded()
{
    std::shared_ptr<Shared> shared = m_shared;
    if (!shared->full)
        shared->full = SharedTask<void>::start(loadAll());
    std::shared_ptr<SharedTask<void>> full = shared->full;
    co_await full->wait();
}

QCoro::Task<void> AppRuntimeInfo::loadAll()
{
    appVersion();
    co_await load();
}

// Only an empty value, version "1.0.0" or build "1" gives way to package information: 1.3.13 with
// build 261 never calls the reader, while 1.0.0 with build 261 takes just the package's version,
// if that is not blank.
void AppRuntimeInfo::appVersion()
{
    QString version = m_builtInVersion.trimmed();
    QString build = m_builtInBuild.trimmed();
    const bool replaceVersion = version.isEmpty() || version == QLatin1String("1.0.0");
    const bool replaceBuild = build.isEmpty() || build == QLatin1String("1");
    if (replaceVersion || replaceBuild) {
        try {
            const PackageInfo package = m_packageInfo ? m_packageInfo() : PackageInfo{};
            if (replaceVersion && !package.version.trimmed().isEmpty())
                version = package.version.trimmed();
            if (replaceBuild && !package.buildNumber.trimmed().isEmpty())
                build = package.buildNumber.trimmed();
        } catch (const std::exception& e) {
            Log::info("AppRuntimeInfo", "PackageInfo load failed: " + errorText(e));
            version = m_builtInVersion.trimmed();
            build = m_builtInBuild.trimmed();
        }
    }
    publish(m_current.withAppVersion(version, build));
}

QCoro::Task<void> AppRuntimeInfo::load()
{
    std::shared_ptr<Shared> shared = m_shared;
    // A finished query can still sit here until its waiter resumes; it is not reused, so this call
    // asks afresh.
    if (!shared->core || shared->core->isDone())
        shared->core = SharedTask<void>::start(coreVersion());
    std::shared_ptr<SharedTask<void>> core = shared->core;
    co_await core->wait();
    // Another call may have started a newer query during the wait, so only the one awaited here is
    // cleared.
    if (shared->core == core)
        shared->core.reset();
}

QCoro::Task<void> AppRuntimeInfo::coreVersion()
{
    std::optional<QString> version;
    try {
        if (m_coreVersionQuery)
            version = co_await m_coreVersionQuery();
    } catch (const std::exception& e) {
        Log::info("AppRuntimeInfo", "Core version query failed: " + errorText(e));
        version.reset();
    }
    if (version) {
        *version = version->trimmed();
        if (version->isEmpty())
            version.reset();
    }
    // No query, a failure and a blank answer all end as none, which also clears a core version
    // known before.
    publish(m_current.withCoreVersion(version));
}
