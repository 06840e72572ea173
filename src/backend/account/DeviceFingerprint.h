#pragma once

#include <functional>
#include <optional>

#include <QSize>
#include <QNetworkInterface>
#include <QString>
#include <QStringList>

#include "foundation/Json.h"

class DeviceInfoSource;

// One snapshot of the facts the device registration sends.
struct DeviceFingerprintInfo {
    std::optional<QString> hardwareId;
    std::optional<QString> osVersion;
    QString timeZone;
    QString language;
    std::optional<QString> screenResolution;
    bool isEmulator = false;
    bool isRooted = false;

    // Keys in the order they are written; the optional ones only when not empty.
    Json toJson() const;
};

// What the heartbeat tells about the network.
struct HeartbeatNetworkInfo {
    std::optional<QString> networkType;
    Json toJson() const;  // "network_type" only when known and not empty
};

// Gathers the facts about this machine that the device registration sends, derives the hashed hardware id
// from which the device id is built, and reports the network type the heartbeat sends. Each fact is read
// on its own; a fact that cannot be read is logged and left out. Process-wide.
class DeviceFingerprint {
public:
    // The window's drawing area in physical pixels (none without a window); the interface installs it.
    using ViewSizeProvider = std::function<std::optional<QSizeF>()>;
    // The active connection kinds ("none", "vpn", "wifi", "cellular", "ethernet", ...); none when the platform
    // cannot tell.
    using ConnectionKindsProvider = std::function<std::optional<QStringList>()>;

    DeviceFingerprint();                                  // this platform's device information
    explicit DeviceFingerprint(DeviceInfoSource* source);  // tests; not owned

    static DeviceFingerprint& instance();

    DeviceFingerprintInfo collect();
    std::optional<QString> hardwareId();
    std::optional<QString> osVersion();
    QString timeZone();
    QString language();
    std::optional<QString> screenResolution();
    std::optional<QString> networkType();
    HeartbeatNetworkInfo networkInfo();

    void setViewSizeProvider(ViewSizeProvider provider) { m_viewSize = std::move(provider); }
    void setConnectionKindsProvider(ConnectionKindsProvider provider) { m_connectionKinds = std::move(provider); }

    // The pure rules, exposed for tests.
    static QString hashIdentifier(const QString& identifier);
    static QString formatUtcOffset(int offsetSeconds);
    static QString networkTypeFor(const QStringList& kinds);
    // The kinds the platform's network information reports, none without a backend; "vpn" first when an
    // active interface is a tunnel.
    static std::optional<QStringList> platformConnectionKinds();
    // Whether an interface that is up is a VPN's: a point-to-point link or a virtual tunnel device (tun,
    // tap, WireGuard, utun, a Wintun or TAP adapter), judged by its kind and its name.
    static bool isVpnInterface(const QString& name, const QString& humanName, QNetworkInterface::InterfaceType type);

private:
    DeviceInfoSource& source();

    DeviceInfoSource* m_source = nullptr;
    ViewSizeProvider m_viewSize;
    ConnectionKindsProvider m_connectionKinds;
};
