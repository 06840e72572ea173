/*
 * Turns the backend's device replies into typed records, and a single device record back into
 * JSON. Missing members get defaults here, so a sparse reply still gives a usable record. A wrong
 * shape throws, and no half-filled record reaches the caller; the device manager handles that like
 * a failed request.
 */
#include "backend/account/DeviceRecords.h"

#include "foundation/Errors.h"

namespace deviceReply {

namespace {
// A missing member and a JSON null both give a null pointer, so callers treat them alike. The
// pointer leads into the given object and is valid only as long as that object is.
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

// The values read are dropped, as the calls serve only to check the reply. An absent or null
// device list passes, while one element that is not a map rejects the whole reply.
void checkRegistration(const Json& reply)
{
    json::textMember(reply, "device_id", "device reply");
    json::integerMember(reply, "registered_at", "device reply");
    json::integerMember(reply, "max_devices", "device reply");
    json::integerMember(reply, "current_devices", "device reply");
    json::booleanMember(reply, "unlimited", "device reply");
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
    // Missing members lean towards carrying on: the device counts as valid and the next beat is
    // due in 300 seconds.
    result.isValid = json::booleanMember(reply, "is_valid", "heartbeat reply").value_or(true);
    result.nextHeartbeatSeconds = int(json::integerMember(reply, "next_heartbeat", "heartbeat reply").value_or(300));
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
    entry.deviceId = json::textMember(object, "device_id", "device").value_or(QString());
    // A missing name or type keeps the default that the new record already holds.
    entry.deviceName = json::textMember(object, "device_name", "device").value_or(entry.deviceName);
    entry.deviceType = json::textMember(object, "device_type", "device").value_or(entry.deviceType);
    entry.lastActive = json::integerMember(object, "last_active", "device").value_or(0);
    entry.isCurrent = json::booleanMember(object, "is_current", "device").value_or(false);
    entry.isOnline = json::booleanMember(object, "is_online", "device").value_or(false);
    entry.clientVersion = json::textMember(object, "client_version", "device");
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
    // Left out when there is none, so that fromJson() reads it back as none and not as empty text.
    if (clientVersion)
        out["client_version"] = json::utf8(*clientVersion);
    return out;
}

DeviceListResult DeviceListResult::fromReply(const Json& reply)
{
    DeviceListResult result;
    result.success = true;
    // Without max_devices a limit of 3 is assumed. The unlimited member gets no default, so a
    // missing answer stays distinct from false.
    result.maxDevices = int(json::integerMember(reply, "max_devices", "device list reply").value_or(3));
    result.unlimited = json::booleanMember(reply, "unlimited", "device list reply");
    // A missing or null list gives a successful result with no devices. One bad element throws, so
    // a partly filled list is never returned.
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
    // No words of its own: the screen says a list it could not read in the interface language.
    return DeviceListResult();
}
