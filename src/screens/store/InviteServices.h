#pragma once

#include <functional>
#include <optional>

#include <QString>

#include <QCoroTask>

#include "foundation/Json.h"

class ApiMemoryCache;

// What the invite page needs of the rest of the client, as one seam: the defaults reach the
// process-wide services, a test or the picture renderer replaces any of them.
struct InviteServices {
    enum ToastKind { Success, Error };

    std::function<QCoro::Task<Json>()> fetchInviteInfo;        // "invite.info"
    std::function<QCoro::Task<QString>()> generateInviteCode;  // "invite.generate"; "" when none came
    std::function<std::optional<QString>()> inviteDomain;      // the provider's, from the bootstrap config
    std::function<ApiMemoryCache&()> cache;
    std::function<void(const QString&)> copyToClipboard;
    std::function<void(ToastKind, const QString&)> toast;

    static InviteServices defaults();
    static InviteServices& current();
    static void setCurrent(InviteServices services);
};
