#pragma once

#include <optional>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "foundation/BreadcrumbRecorder.h"
#include "foundation/Clock.h"
#include "foundation/DetachedTasks.h"
#include "foundation/CrashReport.h"
#include "foundation/Json.h"
#include "foundation/PreferencesStore.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SettingsService.h"
#include "foundation/StartupTracer.h"

// Fresh crash-report, breadcrumb and tracer singletons for one test, and the time scale put back. A report
// filed goes on after its file is written (the reports over the limit are pruned): the test's detached work
// ends before the services it uses go with the scope, never in the next test.
class CrashServicesScope {
public:
    CrashServicesScope() : m_scale(Timing::scale())
    {
        ServiceSlot<CrashReport>::reset();
        ServiceSlot<BreadcrumbRecorder>::reset();
        ServiceSlot<StartupTracer>::reset();
        ServiceSlot<SettingsService>::reset();
    }
    ~CrashServicesScope()
    {
        if (!DetachedTasks::drain(std::chrono::seconds(30)))
            ADD_FAILURE() << "detached work of the test still running after 30 s";
        ServiceSlot<StartupTracer>::reset();
        ServiceSlot<CrashReport>::reset();
        ServiceSlot<BreadcrumbRecorder>::reset();
        ServiceSlot<SettingsService>::reset();
        Timing::setScale(m_scale);
    }

private:
    double m_scale;
};

inline std::optional<Json> readJsonFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return json::parse(f.readAll());
}

inline QStringList reportFiles() { return CrashReport::instance().listReportsNow(); }

inline Json onlyReport()
{
    const QStringList files = reportFiles();
    if (files.size() != 1)
        return Json();
    return readJsonFile(files.first()).value_or(Json());
}

inline void writeFile(const QString& path, const QByteArray& bytes, std::optional<qint64> modifiedMs = std::nullopt)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    f.write(bytes);
    f.close();
    if (modifiedMs) {
        QFile g(path);
        g.open(QIODevice::ReadWrite);
        g.setFileTime(QDateTime::fromMSecsSinceEpoch(*modifiedMs), QFileDevice::FileModificationTime);
    }
}

// The user's crash-report switch as the settings service holds it (none: never set).
inline void setCrashReporting(std::optional<bool> allowed)
{
    if (allowed)
        PreferencesStore::instance().setBool(SettingsService::kCrashReportKey, *allowed);
    else
        PreferencesStore::instance().remove(SettingsService::kCrashReportKey);
    SettingsService::instance().load();
}
