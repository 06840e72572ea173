#pragma once

#include <QString>

// A Windows version: major, minor and build number.
struct WindowsVersion {
    int major = 10;
    int minor = 0;
    int build = 0;

    QString toString() const { return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(build); }
    bool operator==(const WindowsVersion&) const = default;
};
