/*
 * Turns a device event into the JSON of the batch, real-time and full record forms, which share
 * one field builder and differ in the device id, the level default and the trailing fields.
 */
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
// An absent, null or empty payload counts as no data, so the "event_data" key is left out.
bool hasData(const std::optional<Json>& data) { return data && !data->is_null() && !data->empty(); }

// The fields every form of an event carries, in the order the reports send them.
Json eventFields(const DeviceEvent& e, bool withDeviceId, std::optional<EventLevel> level)
{
    Json out = Json::object();
    if (withDeviceId)
        out["device_id"] = json::utf8(e.deviceId);
    out["event_type"] = json::utf8(eventTypeName(e.eventType));
    out["timestamp"] = e.timestamp;
    if (level)
        out["event_level"] = json::utf8(eventLevelName(*level));
    if (hasData(e.eventData))
        out["event_data"] = *e.eventData;
    return out;
}
}  // namespace

Json DeviceEvent::toBatchItem() const { return eventFields(*this, false, eventLevel); }

Json DeviceEvent::toRealtimeRequest() const { return eventFields(*this, true, eventLevel); }

Json DeviceEvent::toJson() const
{
    // An event without a level is written as critical here, while the two report forms omit
    // "event_level" instead.
    Json out = eventFields(*this, true, eventLevel.value_or(EventLevel::critical));
    if (userId)
        out["user_id"] = json::utf8(*userId);
    if (isRealtime)
        out["is_realtime"] = true;
    return out;
}
