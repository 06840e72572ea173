#pragma once

#include <functional>

#include <QString>

#include <QCoroTask>

#include "foundation/Json.h"
#include "foundation/SessionScope.h"

// Adopting a confirmed QR login as this client's own session. The previous account's session, cached
// replies and subscription go first; the new user's id is stored before anything registers the device,
// so the device is never registered under the account that was signed in before. Each step is a seam
// so that the order can be checked without the process-wide services.
struct QrHandOverSteps {
    std::function<QCoro::Task<void>()> clearAuthData;
    // Ends the previous session with its cached replies and answers the ticket of the session it begins.
    std::function<SessionScope::Ticket()> clearReplyCache;
    std::function<QCoro::Task<void>()> clearSubscriptionCache;
    std::function<QCoro::Task<void>()> prepareMasterKey;
    std::function<QCoro::Task<void>(QString token)> saveSessionToken;
    // Writes for the session begun by clearReplyCache: one that ended during the steps between gets nothing.
    std::function<void(SessionScope::Ticket session, Json userInfo)> setUserMap;
    std::function<QCoro::Task<void>(QString userId)> saveUserId;
    std::function<QCoro::Task<void>()> refreshConfig;

    // The steps of the running client.
    static QrHandOverSteps defaults();

    // The user's id in a sign-in reply's user map: its "uuid", else its "email", as text, trimmed;
    // empty when neither is there.
    static QString userIdOf(const Json& userInfo);

    // Runs every step in order; a failing step stops the hand-over and its failure reaches the caller.
    QCoro::Task<void> run(QString token, Json userInfo) const;
};
