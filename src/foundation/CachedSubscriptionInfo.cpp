/*
 * Reads one text member from the cached subscription info, which may be held as a typed record, a
 * Json or a shared pointer to one.
 */
#include "foundation/CachedSubscriptionInfo.h"

#include <memory>

#include "foundation/ApiMemoryCache.h"

std::optional<QString> cachedSubscriptionInfoMember(const TypedInfoMember& typed,
                                                    const std::function<std::optional<QString>(const Json&)>& fromObject)
{
    const std::any* held = ApiMemoryCache::instance().subscriptionInfo();
    if (!held || !held->has_value())
        return std::nullopt;
    if (typed) {
        if (const auto fromRecord = typed(*held)) {
            // The outer optional says whether typed knew the record, the inner whether the member
            // is there; a known record without it ends the search.
            if (!*fromRecord)
                return std::nullopt;
            const QString text = (*fromRecord)->trimmed();
            return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
        }
    }
    // The pointer form of any_cast answers null on another type instead of throwing.
    const Json* raw = std::any_cast<Json>(held);
    if (!raw) {
        if (const auto* shared = std::any_cast<std::shared_ptr<Json>>(held))
            raw = shared->get();
    }
    if (!raw || !raw->is_object())
        return std::nullopt;
    return fromObject(*raw);
}
