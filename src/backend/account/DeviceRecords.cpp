#include "backend/account/DeviceRecords.h"

#include "foundation/Errors.h"

namespace deviceReply {

namespace {
const Json* present(const Json& object, const char* key)
{
    if (!object.is_object())
        throw FormatError(QStringLiteral("device reply is not an object"));
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}
}  // namespace

std::optional<QString> text(const Json& object, const char* key)
{
    const Json* value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        throw FormatError(QStringLiteral("'%1' must be text").arg(key));
    return json::qstr(value->get<std::string>());
}

std::optional<qint64> integer(const Json& object, const char* key)
{
    const Json* value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_number_integer())
        throw FormatError(QStringLiteral("'%1' must be an integer").arg(key));
    return value->get<qint64>();
}

std::optional<bool> boolean(const Json& object, const char* key)
{
    const Json* value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        throw FormatError(QStringLiteral("'%1' must be a boolean").arg(key));
    return value->get<bool>();
}

void checkRegistration(const Json& reply)
{
    text(reply, "device_id");
    integer(reply, "registered_at");
    integer(reply, "max_devices");
    integer(reply, "current_devices");
    boolean(reply, "unlimited");
    if (const Json* devices = present(reply, "devices")) {
        if (!devices->is_array())
            throw FormatError(QStringLiteral("'devices' must be a list"));
        for (const Json& device : *devices) {
            if (!device.is_object())
                throw FormatError(QStringLiteral("a 'devices' element is not a map"));
        }
    }
}

}  // namespace deviceReply

HeartbeatResult HeartbeatResult::fromReply(const Json& reply)
{
    HeartbeatResult result;
    result.isValid = deviceReply::boolean(reply, "is_valid").value_or(true);
    result.nextHeartbeatSeconds = int(deviceReply::integer(reply, "next_heartbeat").value_or(300));
    // The version is kept only when it is text; another type is ignored, as older backends send numbers.
    if (const auto it = reply.find("subscription_version"); it != reply.end() && it->is_string())
        result.subscriptionVersion = json::qstr(it->get<std::string>());
    return result;
}

DeviceEntry DeviceEntry::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError(QStringLiteral("a 'devices' element is not a map"));
    DeviceEntry entry;
    entry.deviceId = deviceReply::text(object, "device_id").value_or(QString());
    entry.deviceName = deviceReply::text(object, "device_name").value_or(entry.deviceName);
    entry.deviceType = deviceReply::text(object, "device_type").value_or(entry.deviceType);
    entry.lastActive = deviceReply::integer(object, "last_active").value_or(0);
    entry.isCurrent = deviceReply::boolean(object, "is_current").value_or(false);
    entry.isOnline = deviceReply::boolean(object, "is_online").value_or(false);
    entry.clientVersion = deviceReply::text(object, "client_version");
    return entry;
}

Json DeviceEntry::toJson() const
{
    Json out = Json::object();
    out["device_id"] = json::utf8(deviceId);
    out["device_name"] = json::utf8(deviceName);
    out["device_type"] = json::utf8(deviceType);
    out["last_active"] = lastActive;
    out["is_current"] = isCurrent;
    out["is_online"] = isOnline;
    if (clientVersion)
        out["client_version"] = json::utf8(*clientVersion);
    return out;
}

DeviceListResult DeviceListResult::fromReply(const Json& reply)
{
    DeviceListResult result;
    result.success = true;
    result.maxDevices = int(deviceReply::integer(reply, "max_devices").value_or(3));
    result.unlimited = deviceReply::boolean(reply, "unlimited");
    if (const auto it = reply.find("devices"); it != reply.end() && !it->is_null()) {
        if (!it->is_array())
            throw FormatError(QStringLiteral("'devices' must be a list"));
        for (const Json& device : *it)
            result.devices.append(DeviceEntry::fromJson(device));
    }
    return result;
}

DeviceListResult DeviceListResult::failure()
{
    DeviceListResult result;
    result.error = QString::fromUtf8("获取设备列表失败");
    return result;
}
