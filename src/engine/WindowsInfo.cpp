/*
 * Works out the Windows version and turns it into a name. detectVersion() reads the platform's
 * text first and runs a command only when that text names no known release; two pure parsers turn
 * either text into numbers. The result is kept in m_version, and the name and comparison calls get
 * it through detectVersion().
 */
#include "engine/WindowsInfo.h"

#include <QRegularExpression>
#include <QSysInfo>

#include "engine/CommandRunner.h"
#include "foundation/ServiceSlot.h"

namespace {
// A run of digits too large for an int gives 0 rather than a failure.
int parsedOrZero(const QString& digits)
{
    bool ok = false;
    const int value = digits.toInt(&ok);
    return ok ? value : 0;
}
// The platform's report in the shape '"Windows 10 Pro" 10.0 (Build 22631)': the product name and the
// build taken from the kernel version (major.minor.build).
QString platformVersionText()
{
    const QStringList parts = QSysInfo::kernelVersion().split('.');
    QString text = '"' + QSysInfo::prettyProductName() + '"';
    // Kernel version "10.0.22631" splits into three parts and adds " 10.0 (Build 22631)"; with
    // fewer parts the text is the quoted product name alone.
    if (parts.size() >= 3)
        text += QStringLiteral(" %1.%2 (Build %3)").arg(parts[0], parts[1], parts[2]);
    return text;
}
WindowsVersion defaultVersion() { return WindowsVersion{10, 0, 0}; }
}  // namespace

WindowsInfo& WindowsInfo::instance() { return ServiceSlot<WindowsInfo>::get(); }

std::optional<WindowsVersion> WindowsInfo::versionFromProductText(const QString& text)
{
    static const QRegularExpression buildPattern(QStringLiteral("Build\\s+(\\d+)"));
    const QRegularExpressionMatch m = buildPattern.match(text);
    // A text without a build number can still give a version, with build 0.
    const int build = m.hasMatch() ? parsedOrZero(m.captured(1)) : 0;
    // "Windows 8.1" before "Windows 8": the shorter name is part of the longer one.
    if (text.contains(QLatin1String("Windows 11")) || text.contains(QLatin1String("Windows 10")))
        return WindowsVersion{10, 0, build};
    if (text.contains(QLatin1String("Windows 8.1")))
        return WindowsVersion{6, 3, build};
    if (text.contains(QLatin1String("Windows 8")))
        return WindowsVersion{6, 2, build};
    if (text.contains(QLatin1String("Windows 7")))
        return WindowsVersion{6, 1, build};
    return std::nullopt;
}

std::optional<WindowsVersion> WindowsInfo::versionFromVerOutput(const QString& output)
{
    static const QRegularExpression pattern(QStringLiteral("(\\d+)\\.(\\d+)\\.(\\d+)"));
    const QRegularExpressionMatch m = pattern.match(output);
    if (!m.hasMatch())
        return std::nullopt;
    return WindowsVersion{parsedOrZero(m.captured(1)), parsedOrZero(m.captured(2)), parsedOrZero(m.captured(3))};
}

QString WindowsInfo::nameOf(const WindowsVersion& v)
{
    // Windows 11 also has major version 10, so the build decides: 10.0.22631 is Windows 11, while
    // 10.0.19045 and the fallback 10.0.0 are Windows 10. This test must come before the one on the
    // major version alone.
    if (v.major >= 10 && v.build >= 22000)
        return QStringLiteral("Windows 11");
    if (v.major >= 10)
        return QStringLiteral("Windows 10");
    if (v.major == 6 && v.minor == 3)
        return QStringLiteral("Windows 8.1");
    if (v.minor == 2)
        return QStringLiteral("Windows 8");
    if (v.minor == 1)
        return QStringLiteral("Windows 7");
    return QStringLiteral("Windows %1.%2").arg(v.major).arg(v.minor);
}

QCoro::Task<WindowsVersion> WindowsInfo::detectVersion()
{
    if (m_version) {
        const WindowsVersion kept = *m_version;
        co_return kept;
    }
    const WindowsVersion fallback = defaultVersion();
    WindowsVersion version = fallback;
    try {
        const QString text = m_productText ? m_productText() : platformVersionText();
        if (const auto named = versionFromProductText(text)) {
            version = *named;
        } else {
            // A product text naming Windows Server 2022, for example, matches no release above;
            // "10.0.20348" in the command's output then gives major 10, build 20348. If the
            // command fails or prints no such number, the fallback stands.
            QStringList arguments;
            arguments << QStringLiteral("/c") << QStringLiteral("ver");
            const CommandResult r = co_await CommandRunner::instance().run(QStringLiteral("cmd"), arguments);
            if (r.ok()) {
                if (const auto parsed = versionFromVerOutput(QString::fromLocal8Bit(r.standardOutput)))
                    version = *parsed;
            }
        }
    } catch (...) {
        version = fallback;
    }
    // The fallback is kept as well, so a failed detection is not repeated on later calls.
    m_version = version;
    co_return version;
}

QCoro::Task<QString> WindowsInfo::versionName()
{
    const WindowsVersion version = co_await detectVersion();
    co_return nameOf(version);
}

QCoro::Task<bool> WindowsInfo::isWindows10OrLater() { co_return (co_await detectVersion()).major >= 10; }

QCoro::Task<bool> WindowsInfo::isBeforeWindows10() { co_return !co_await isWindows10OrLater(); }
