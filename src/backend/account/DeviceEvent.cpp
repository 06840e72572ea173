#include "backend/account/DeviceEvent.h"

QString eventTypeName(EventType type)
{
    switch (type) {
    case EventType::certPinningFailed: return QStringLiteral("certPinningFailed");
    }
    return QStringLiteral("certPinningFailed");
}

QString eventLevelName(EventLevel level) { return valueName(level); }

namespace {
bool hasData(const std::optional<Json>& data) { return data && !data->is_null() && !data->empty(); }
}  // namespace

Json DeviceEvent::toBatchItem() const
{
    Json out = Json::object();
    out["event_type"] = json::utf8(eventTypeName(eventType));
    out["timestamp"] = timestamp;
    if (eventLevel)
        out["event_level"] = json::utf8(eventLevelName(*eventLevel));
    if (hasData(eventData))
        out["event_data"] = *eventData;
    return out;
}

Json DeviceEvent::toRealtimeRequest() const
{
    Json out = Json::object();
    out["device_id"] = json::utf8(deviceId);
    out["event_type"] = json::utf8(eventTypeName(eventType));
    out["timestamp"] = timestamp;
    if (eventLevel)
        out["event_level"] = json::utf8(eventLevelName(*eventLevel));
    if (hasData(eventData))
        out["event_data"] = *eventData;
    return out;
}

Json DeviceEvent::toJson() const
{
    Json out = Json::object();
    out["device_id"] = json::utf8(deviceId);
    out["event_type"] = json::utf8(eventTypeName(eventType));
    out["timestamp"] = timestamp;
    out["event_level"] = json::utf8(eventLevelName(eventLevel.value_or(EventLevel::critical)));
    if (hasData(eventData))
        out["event_data"] = *eventData;
    if (userId)
        out["user_id"] = json::utf8(*userId);
    if (isRealtime)
        out["is_realtime"] = true;
    return out;
}
