#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include <QCoroTask>

// What is installed: the app's version and build number and the native core's version. Immutable.
struct RuntimeInfo {
    QString appVersion;
    QString buildNumber;
    std::optional<QString> coreVersion;

    RuntimeInfo withAppVersion(const QString& version, const QString& build) const { return {version, build, coreVersion}; }
    RuntimeInfo withCoreVersion(const std::optional<QString>& core) const { return {appVersion, buildNumber, core}; }
    bool operator==(const RuntimeInfo& other) const = default;
};

// Publishes the RuntimeInfo for the account screens as one change-notifying value. Owns the shared first
// load and the core-version query in flight (calls during a query share it). The core version comes
// through an injected query (the connection engine's), the platform's package information through an
// injected reader. Process-wide; one event loop.
class AppRuntimeInfo : public QObject {
    Q_OBJECT
public:
    struct PackageInfo {
        QString version;
        QString buildNumber;
    };
    using CoreVersionQuery = std::function<QCoro::Task<std::optional<QString>>()>;
    using PackageInfoReader = std::function<PackageInfo()>;  // throws when it cannot read

    AppRuntimeInfo();
    ~AppRuntimeInfo() override;

    static AppRuntimeInfo& instance();

    void setCoreVersionQuery(CoreVersionQuery query) { m_coreVersionQuery = std::move(query); }
    void setPackageInfoReader(PackageInfoReader reader) { m_packageInfo = std::move(reader); }
    // The built-in version and build (the build settings); tests replace them.
    void setBuiltIn(QString version, QString build);

    const RuntimeInfo& current() const { return m_current; }
    QCoro::Task<void> ensureLoaded();
    QCoro::Task<void> load();
    void publish(const RuntimeInfo& value);

Q_SIGNALS:
    void changed(const RuntimeInfo& value);

private:
    struct Shared;

    QCoro::Task<void> loadAll();
    void appVersion();
    QCoro::Task<void> coreVersion();

    CoreVersionQuery m_coreVersionQuery;
    PackageInfoReader m_packageInfo;
    QString m_builtInVersion;
    QString m_builtInBuild;
    RuntimeInfo m_current;
    std::shared_ptr<Shared> m_shared;
};
