#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "foundation/Json.h"

// A subscription the user added by URL, as kept in the encrypted store's "user_subscriptions" list.
struct UserSubscription {
    QString id;
    QString url;
    QString name;
    QDateTime addedAt;
    std::optional<QDateTime> lastUpdatedAt;
    qint64 nodeCount = 0;

    // Throws FormatError when a required field is missing or a field has the wrong type.
    static UserSubscription fromJson(const Json& object);
    Json toJson() const;

    bool operator==(const UserSubscription& other) const = default;
};
