#pragma once

#include <optional>

#include <QString>

#include "foundation/UpdateInfo.h"

// The decisions of the update prompt, apart from the dialog itself.
namespace UpdatePrompt {

constexpr qint64 kSkipWindowMs = 86'400'000;

// A skip counts for 24 hours; exactly 24 hours later it still holds.
bool isSkipExpired(qint64 nowMs, std::optional<qint64> lastSkipMs);

enum class Show { nothing, forced, skippable };
// The automatic check: a forced update always shows, another only when no skip is in force.
Show automatic(const std::optional<UpdateInfo>& answer, bool skipExpired);

enum class Manual { checkFailed, upToDate, showDialog };
// The profile page's check: a check that got no answer says it failed, never "up to date".
Manual manual(const std::optional<UpdateInfo>& answer);

}  // namespace UpdatePrompt
