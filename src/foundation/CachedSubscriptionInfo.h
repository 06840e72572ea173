#pragma once

#include <any>
#include <functional>
#include <optional>

#include <QString>

#include "foundation/Json.h"

// One member of the subscription information the memory cache holds. The cache holds either the typed record
// (whose type the foundation does not know) or the backend's object as it came. `typed` answers for the typed
// record: nothing when it does not know the record's type, else the member's text (nothing when the record has
// none); a blank text counts as none. Otherwise `fromObject` reads the member from the object as it came.
using TypedInfoMember = std::function<std::optional<std::optional<QString>>(const std::any&)>;

std::optional<QString> cachedSubscriptionInfoMember(const TypedInfoMember& typed,
                                                    const std::function<std::optional<QString>(const Json&)>& fromObject);
