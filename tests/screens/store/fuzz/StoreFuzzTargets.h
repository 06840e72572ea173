#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <QString>

#include "foundation/Errors.h"
#include "foundation/Json.h"
#include "screens/store/InviteInfo.h"
#include "screens/store/OrderRecord.h"
#include "screens/store/RichContent.h"

// One input of each store fuzz target; the fuzzers call them and store_tests replays their corpora
// through them.
namespace storeFuzzing {

inline Json jsonOf(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (std::optional<Json> parsed = json::parse(text))
        return std::move(*parsed);
    return Json(QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString());
}

// The order list's items and the invite reply: read or refused with a named error; an order is always
// normalised and titled.
inline void ordersAndInvite(const uint8_t* data, size_t size)
{
    const Json value = jsonOf(data, size);
    const auto order = [](const Json& item) {
        const Json normal = orderrecord::normalizeOrderItem(item);
        const qint64 status = orderrecord::statusOf(normal.is_object() ? normal.value("status", Json()) : Json());
        (void)orderrecord::statusKind(status);
        (void)orderrecord::formatTime(normal.is_object() ? normal.value("created_at", Json()) : Json());
        (void)orderrecord::title(normal, QStringLiteral("pending"));
        (void)orderrecord::amountCents(normal);
    };
    order(value);
    if (value.is_array())
        for (const Json& item : value)
            order(item);
    try {
        (void)InviteInfo::fromReply(value);
    } catch (const AppError&) {
    }
}

// An announcement's text through the detector and the renderer: whatever its markup, the rich text made
// of it refers to nothing outside (no image or other resource to fetch).
inline void announcement(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const RichContentType type = detectRichContentType(text);
    const QString rendered = renderRichContent(text, type, RichContentStyle{});
    if (type != RichContentType::plainText && rendered.contains(QLatin1String("<img"), Qt::CaseInsensitive))
        std::abort();
}

}  // namespace storeFuzzing
