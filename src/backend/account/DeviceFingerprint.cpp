/*
 * Reads facts about the machine, its locale, window and network, and turns them into the JSON of
 * the device registration and of the heartbeat. The instance readers catch standard exceptions
 * themselves, log them and return a fallback or no value, so one failing fact does not stop
 * collect() from gathering the rest. Machine data comes from an injected or the current source,
 * while window size and connection kinds come through replaceable callbacks. The static helpers
 * hold the formatting and classification rules and use no instance state.
 */
#include "backend/account/DeviceFingerprint.h"

#include <cmath>

#include <QCryptographicHash>
#include <QDateTime>
#include <QLocale>
#include <QNetworkInformation>
#include <QNetworkInterface>

#include "backend/account/DeviceInfoSource.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

namespace {

constexpr const char* kTag = "DeviceFingerprint";

// Leaves the key out for a missing value and for an empty string alike, so the receiver sees no
// difference between the two.
void putText(Json& out, const char* key, const std::optional<QString>& value)
{
    if (value && !value->isEmpty())
        out[key] = json::utf8(*value);
}

}  // namespace

Json DeviceFingerprintInfo::toJson() const
{
    Json out = Json::object();
    putText(out, "device_hardware_id", hardwareId);
    putText(out, "device_os_version", osVersion);
    out["device_timezone"] = json::utf8(timeZone);
    out["device_language"] = json::utf8(language);
    putText(out, "screen_resolution", screenResolution);
    out["is_emulator"] = isEmulator;
    out["is_rooted"] = isRooted;
    return out;
}

Json HeartbeatNetworkInfo::toJson() const
{
    Json out = Json::object();
    putText(out, "network_type", networkType);
    return out;
}

DeviceFingerprint::DeviceFingerprint() : DeviceFingerprint(nullptr) {}

// The connection kinds work from the start through the platform reader, but no view size provider
// is set, so screenResolution() gives no value until one is installed.
DeviceFingerprint::DeviceFingerprint(DeviceInfoSource* source)
    : m_source(source), m_connectionKinds(&DeviceFingerprint::platformConnectionKinds)
{
}

DeviceFingerprint& DeviceFingerprint::instance() { return ServiceSlot<DeviceFingerprint>::get(); }

// Without an injected source the current one is looked up on each call and not kept.
DeviceInfoSource& DeviceFingerprint::source() { return m_source ? *m_source : DeviceInfoSource::current(); }

DeviceFingerprintInfo DeviceFingerprint::collect()
{
    DeviceFingerprintInfo info;
    info.hardwareId = hardwareId();
    info.osVersion = osVersion();
    info.timeZone = timeZone();
    info.language = language();
    info.screenResolution = screenResolution();
    return info;
}

// The result is 64 lowercase hex digits. Changing the byte conversion or the hash would change the
// hardware id of every machine.
QString DeviceFingerprint::hashIdentifier(const QString& identifier)
{
    // One byte per UTF-16 unit (its low 8 bits): the identifier is ASCII.
    QByteArray bytes;
    bytes.reserve(identifier.size());
    for (const QChar c : identifier)
        bytes.append(char(c.unicode() & 0xFF));
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Reading and hashing fail differently: no value when the machine information cannot be read, an
// empty string when hashing throws. toJson() omits the key in both cases.
std::optional<QString> DeviceFingerprint::hardwareId()
{
    std::optional<DeviceInfo> info;
    try {
        info = source().read();
        // Thrown into the catch below, so missing information is logged and answered just like a
        // failed read.
        if (!info)
            throw GeneralError(QStringLiteral("no device information"));
    } catch (const std::exception& e) {
        Log::info(kTag, "Failed to get hardware ID: " + errorText(e));
        return std::nullopt;
    }
    try {
        return hashIdentifier(info->machineId);
    } catch (const std::exception& e) {
        Log::info(kTag, "Failed to hash hardware ID: " + errorText(e));
        return QString();
    }
}

std::optional<QString> DeviceFingerprint::osVersion()
{
    try {
        const auto info = source().read();
        if (!info)
            throw GeneralError(QStringLiteral("no device information"));
        // A product name "Windows 11 Pro" with build number "22631" gives "Windows 11 Pro Build
        // 22631".
        return info->productName + " Build " + info->buildNumber;
    } catch (const std::exception& e) {
        Log::info(kTag, "Failed to get OS version: " + errorText(e));
        return std::nullopt;
    }
}

// Hours are not padded, minutes and seconds are, and the fraction is fixed text. The sign is taken
// off first so that the divisions work on a positive number: -19800 becomes 19800, giving 5 hours,
// 330 % 60 = 30 minutes and 0 seconds, so "-5:30:00.000000". An eastern offset gets no plus sign.
QString DeviceFingerprint::formatUtcOffset(int offsetSeconds)
{
    const bool west = offsetSeconds < 0;
    const int total = std::abs(offsetSeconds);
    return QStringLiteral("%1%2:%3:%4.000000")
        .arg(west ? "-" : "")
        .arg(total / 3600)
        .arg((total / 60) % 60, 2, 10, QChar('0'))
        .arg(total % 60, 2, 10, QChar('0'));
}

QString DeviceFingerprint::timeZone()
{
    try {
        // The offset is the one in force now, so it changes with daylight saving time.
        return formatUtcOffset(QDateTime::currentDateTime().offsetFromUtc());
    } catch (const std::exception& e) {
        Log::info(kTag, "Failed to get timezone: " + errorText(e));
        return formatUtcOffset(0);
    }
}

QString DeviceFingerprint::language()
{
    try {
        const QLocale locale = QLocale::system();
        const QStringList ui = locale.uiLanguages();
        // The first UI language is preferred over the locale's own name, which serves only when
        // the list is empty. Hyphens become underscores, so "de-DE" is sent as "de_DE".
        QString name = ui.isEmpty() ? locale.name() : ui.first();
        name.replace('-', '_');
        if (name.isEmpty())
            throw GeneralError(QStringLiteral("no locale"));
        return name;
    } catch (const std::exception& e) {
        Log::info(kTag, "Failed to get language: " + errorText(e));
        return QStringLiteral("en");
    }
}

std::optional<QString> DeviceFingerprint::screenResolution()
{
    try {
        // Calling an empty std::function would throw, so a missing provider is answered here
        // without a log entry.
        if (!m_viewSize)
            return std::nullopt;
        const auto size = m_viewSize();
        if (!size)
            return std::nullopt;
        // Fractions are cut off before the check: 1919.6 x 1080 gives "1919x1080", and a width of
        // 0.5 becomes 0 and yields no value.
        const int width = int(size->width());
        const int height = int(size->height());
        if (width <= 0 || height <= 0)
            return std::nullopt;
        return QStringLiteral("%1x%2").arg(width).arg(height);
    } catch (const std::exception& e) {
        Log::info(kTag, "Failed to get screen resolution: " + errorText(e));
        return std::nullopt;
    }
}

QString DeviceFingerprint::networkTypeFor(const QStringList& kinds)
{
    // "none" outranks any other kind in the list.
    if (kinds.isEmpty() || kinds.contains("none"))
        return QStringLiteral("none");
    // The order of this array is the priority, not the order of the input: "wifi" together with
    // "vpn" gives "vpn". A list holding only other kinds, such as "other", ends as "unknown".
    for (const char* kind : {"vpn", "wifi", "cellular", "ethernet"}) {
        if (kinds.contains(QLatin1String(kind)))
            return QString::fromLatin1(kind);
    }
    return QStringLiteral("unknown");
}

bool DeviceFingerprint::isVpnInterface(const QString& name, const QString& humanName, QNetworkInterface::InterfaceType type)
{
    if (type == QNetworkInterface::Ppp)
        return true;
    static const char* const kPrefixes[] = {"tun", "tap", "wg", "utun", "ppp", "ipsec"};
    // Lower case makes the prefix match independent of case, and a trailing number does not
    // matter: "utun3" matches "utun".
    const QString lower = name.toLower();
    for (const char* prefix : kPrefixes)
        if (lower.startsWith(QLatin1String(prefix)))
            return true;
    // Windows names its adapters by their driver's description.
    const QString described = humanName.toLower();
    return described.contains(QLatin1String("wintun")) || described.contains(QLatin1String("wireguard"))
        || described.contains(QLatin1String("tap-windows")) || described.contains(QLatin1String("vpn"));
}

std::optional<QStringList> DeviceFingerprint::platformConnectionKinds()
{
    // Qt's instance() is null until a backend has been loaded, so the first call loads it and
    // later calls reuse it.
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend())
        return std::nullopt;
    const QNetworkInformation* info = QNetworkInformation::instance();
    if (!info)
        return std::nullopt;
    // Answered before the interface scan, so a tunnel interface that is still up cannot turn a
    // disconnected machine into "vpn".
    if (info->reachability() == QNetworkInformation::Reachability::Disconnected)
        return QStringList{QStringLiteral("none")};
    QStringList kinds;
    // The platform's medium never names a VPN: an active tunnel interface does.
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        const auto flags = i.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        if (isVpnInterface(i.name(), i.humanReadableName(), i.type())) {
            kinds << QStringLiteral("vpn");
            // One tunnel is enough; stopping here keeps "vpn" in the list at most once.
            break;
        }
    }
    // The medium is added even after "vpn"; networkTypeFor() decides which of the two is reported.
    switch (info->transportMedium()) {
    case QNetworkInformation::TransportMedium::WiFi: kinds << QStringLiteral("wifi"); break;
    case QNetworkInformation::TransportMedium::Cellular: kinds << QStringLiteral("cellular"); break;
    case QNetworkInformation::TransportMedium::Ethernet: kinds << QStringLiteral("ethernet"); break;
    default: kinds << QStringLiteral("other"); break;
    }
    return kinds;
}

// "unknown" is a value and gets sent, whereas an exception gives no value and the heartbeat then
// omits "network_type".
std::optional<QString> DeviceFingerprint::networkType()
{
    try {
        if (!m_connectionKinds)
            return QStringLiteral("unknown");
        const auto kinds = m_connectionKinds();
        if (!kinds)
            return QStringLiteral("unknown");
        return networkTypeFor(*kinds);
    } catch (const std::exception& e) {
        Log::info(kTag, "Failed to get network type: " + errorText(e));
        return std::nullopt;
    }
}

HeartbeatNetworkInfo DeviceFingerprint::networkInfo() { return HeartbeatNetworkInfo{networkType()}; }
