#pragma once

#include <optional>

#include <QString>

#include <QCoroTask>

#include "foundation/Json.h"

class PanelApi;

// The account as "user.info" describes it. Read-only once built.
struct UserInfo {
    QString email;
    qint64 totalTraffic = 0;
    qint64 expiry = 0;
    qint64 balance = 0;
    qint64 planId = 0;
    std::optional<QString> uuid;

    // The first present member of each field's sources wins; a present, non-null member of the wrong type
    // is a FormatError.
    static UserInfo fromMap(const Json& user);
    // "user.info" read through the panel. A backend refusal becomes CoreApiException with its message and
    // code; a mistyped member is a FormatError; transport failures pass unchanged.
    static QCoro::Task<UserInfo> fetch(PanelApi& api);
};
