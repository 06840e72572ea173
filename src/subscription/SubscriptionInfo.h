#pragma once

#include <optional>

#include <QString>

// The user's subscription as the account screens and the core configuration read it: plan, expiry,
// traffic and e-mail from the account reply, and the two native-core configuration texts from the
// subscription reply. An immutable value.
struct SubscriptionInfo {
    qint64 planId = 0;
    qint64 expiredAt = 0;  // seconds since the Unix epoch
    qint64 upload = 0;     // bytes
    qint64 download = 0;   // bytes
    qint64 total = 0;      // bytes: the traffic allowance
    QString email;
    std::optional<QString> planName;
    std::optional<QString> tesselConfigJson;
    std::optional<QString> h2ProfilesJson;

    bool operator==(const SubscriptionInfo& other) const = default;
};
