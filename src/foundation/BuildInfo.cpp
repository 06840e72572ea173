/*
 * Answers the build's identity from constants, two of which the build settings can override, and
 * the system's version from Qt.
 */
#include "foundation/BuildInfo.h"

#include <QSysInfo>

#ifndef VABRIX_BUILD_COMMIT
#define VABRIX_BUILD_COMMIT "0000000"
#endif
#ifndef VABRIX_CORE_HASH
#define VABRIX_CORE_HASH "0000000000000000000000000000000000000000000000000000000000000000"
#endif

QString BuildInfo::appVersion() { return QStringLiteral("1.3.13"); }

QString BuildInfo::buildNumber() { return QStringLiteral("261"); }

// QStringLiteral needs a literal, so the setting must expand to a quoted string.
QString BuildInfo::buildCommit() { return QStringLiteral(VABRIX_BUILD_COMMIT); }

QString BuildInfo::coreHash() { return QStringLiteral(VABRIX_CORE_HASH); }

QString BuildInfo::platform() { return QStringLiteral("windows"); }

QString BuildInfo::osVersion()
{
    // Put together on the first call and reused afterwards.
    static const QString text = QSysInfo::prettyProductName() + " (" + QSysInfo::kernelVersion() + ")";
    return text;
}
