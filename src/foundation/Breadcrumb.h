#pragma once

#include <QString>

#include "foundation/Enums.h"
#include "foundation/Json.h"

// One notable event of the running client, as a crash report tells it.
struct Breadcrumb {
    qint64 timeUs = 0;   // UTC, microseconds since the epoch
    QString category;
    QString message;
    BreadcrumbLevel level = BreadcrumbLevel::info;

    // {"t": whole seconds, "c": category, "m": message} and "l" only for a level other than info.
    Json toJson() const
    {
        Json j = Json::object();
        j["t"] = timeUs / 1'000'000;
        j["c"] = json::utf8(category);
        j["m"] = json::utf8(message);
        if (level != BreadcrumbLevel::info)
            j["l"] = json::utf8(valueName(level));
        return j;
    }
};
