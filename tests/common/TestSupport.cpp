#include "common/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include "foundation/AppPaths.h"
#include "foundation/PreferencesStore.h"
#include "foundation/ServiceSlot.h"

TempAppRoot::TempAppRoot() : m_previousRoot(AppPaths::root())
{
    AppPaths::setRoot(m_dir.path());
    ServiceSlot<PreferencesStore>::reset();
}

TempAppRoot::~TempAppRoot()
{
    ServiceSlot<PreferencesStore>::reset();
    AppPaths::setRoot(m_previousRoot);
}

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit);
    while (!predicate()) {
        if (deadline.hasExpired())
            return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration)
{
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QString sourceDir()
{
    const QString env = qEnvironmentVariable("VABRIX_TEST_SOURCE_DIR");
    return env.isEmpty() ? QStringLiteral(VABRIX_SOURCE_DIR) : env;
}
