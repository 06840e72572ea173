#pragma once

#include <functional>
#include <optional>

#include <QString>

#include <QCoroTask>

#include "engine/WindowsVersion.h"

// Names the Windows version the client runs on. Owns the version, detected once on first use and kept
// for the process.
class WindowsInfo {
public:
    static WindowsInfo& instance();

    // Detects on the first call (the platform's version text, else the output of "cmd /c ver"), then
    // answers the kept version. Any failure gives 10.0.0.
    QCoro::Task<WindowsVersion> detectVersion();
    QCoro::Task<QString> versionName();
    QCoro::Task<bool> isWindows10OrLater();
    QCoro::Task<bool> isBeforeWindows10();

    // The pure parts. A version text naming a known Windows release, else none (the caller asks cmd).
    static std::optional<WindowsVersion> versionFromProductText(const QString& text);
    // The first "a.b.c" in the output of "ver"; none when there is no such match.
    static std::optional<WindowsVersion> versionFromVerOutput(const QString& output);
    static QString nameOf(const WindowsVersion& version);

    // Tests: the platform's operating-system version text (default: the platform's own report).
    void setProductTextSource(std::function<QString()> source) { m_productText = std::move(source); }

private:
    std::optional<WindowsVersion> m_version;
    std::function<QString()> m_productText;
};
