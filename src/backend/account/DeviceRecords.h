#pragma once

#include <optional>

#include <QList>
#include <QString>

#include "foundation/Enums.h"
#include "foundation/Json.h"

// The outcome of a registration.
struct DeviceRegistrationInfo {
    bool success = false;
    std::optional<DeviceRegisterError> errorType;
    QString message;

    static DeviceRegistrationInfo ok() { return {true, std::nullopt, {}}; }
    static DeviceRegistrationInfo failed(DeviceRegisterError type, QString message) { return {false, type, std::move(message)}; }
};

// The outcome of one heartbeat.
struct HeartbeatResult {
    bool isValid = true;
    int nextHeartbeatSeconds = 300;
    std::optional<QString> subscriptionVersion;
    bool kicked = false;
    bool notFound = false;
    std::optional<QString> message;

    // A reply's fields, strictly typed (FormatError otherwise).
    static HeartbeatResult fromReply(const Json& reply);
};

// One device of the account.
struct DeviceEntry {
    QString deviceId;
    QString deviceName = QStringLiteral("Unknown Device");
    QString deviceType = QStringLiteral("unknown");
    qint64 lastActive = 0;
    bool isCurrent = false;
    bool isOnline = false;
    std::optional<QString> clientVersion;

    static DeviceEntry fromJson(const Json& object);  // FormatError for a mistyped member
    Json toJson() const;
};

struct DeviceListResult {
    bool success = false;
    int maxDevices = -1;
    QList<DeviceEntry> devices;
    std::optional<bool> unlimited;

    static DeviceListResult fromReply(const Json& reply);  // FormatError for a mistyped member
    static DeviceListResult failure();
};

namespace deviceReply {
// Checks the registration reply's members without keeping them.
void checkRegistration(const Json& reply);
}  // namespace deviceReply
