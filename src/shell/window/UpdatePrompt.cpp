/*
 * Maps an update answer to what is shown; isSkipExpired gives the flag that automatic takes.
 */
#include "shell/window/UpdatePrompt.h"

namespace UpdatePrompt {

// Without a stored skip the count starts at 0, so a present-day clock reads as expired. A skip at
// 1000 holds up to 86401000 and is expired from 86401001.
bool isSkipExpired(qint64 nowMs, std::optional<qint64> lastSkipMs) { return nowMs - lastSkipMs.value_or(0) > kSkipWindowMs; }

Show automatic(const std::optional<UpdateInfo>& answer, bool skipExpired)
{
    if (!answer || !answer->hasUpdate)
        return Show::nothing;
    if (answer->forceUpdate)
        return Show::forced;
    return skipExpired ? Show::skippable : Show::nothing;
}

Manual manual(const std::optional<UpdateInfo>& answer)
{
    if (!answer)
        return Manual::checkFailed;
    return answer->hasUpdate ? Manual::showDialog : Manual::upToDate;
}

}  // namespace UpdatePrompt
