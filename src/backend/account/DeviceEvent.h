#pragma once

#include <optional>

#include <QString>

#include "foundation/Enums.h"
#include "foundation/Json.h"

enum class EventType { certPinningFailed };

QString eventTypeName(EventType type);
QString eventLevelName(EventLevel level);

// One device event as the event reports send it.
struct DeviceEvent {
    QString deviceId;
    EventType eventType = EventType::certPinningFailed;
    std::optional<EventLevel> eventLevel;
    qint64 timestamp = 0;  // Unix seconds
    std::optional<Json> eventData;
    std::optional<QString> userId;
    bool isRealtime = false;

    Json toBatchItem() const;
    Json toRealtimeRequest() const;
    Json toJson() const;  // the record's own full form
};
