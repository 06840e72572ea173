#pragma once

#include <optional>

#include <QString>

#include "foundation/Json.h"

// The invite figures of the account, as read from "invite.info" and kept in the cache's invite slot.
// Figures the backend does not send stay absent; the page shows nothing for them rather than a guess.
struct InviteInfo {
    qint64 inviteCount = 0;
    double paybackSum = 0;
    std::optional<double> commissionRate;     // percent, "commission_rate"
    std::optional<double> pendingCommission;  // "commission_pending"
    QString code;

    // The "invite.info" reply: "count" (else "invite_num") must be an integer and "commission" (else
    // "payback_sum") a number when present; anything else throws FormatError. The code is the first of
    // "codes" (a text, or a map holding "code"), else "code".
    static InviteInfo fromReply(const Json& reply);
    // The cache record ("invite_num", "payback_sum", "code", and the optional figures) and back.
    Json toRecord() const;
    static InviteInfo fromRecord(const Json& record);
    bool operator==(const InviteInfo&) const = default;
};

// The invite link: the provider's invite domain (trimmed, one final "/" dropped, "https://" put in front
// when it names no scheme) + "/#/auth/register?code=" + the code, percent-encoded so that it stays one
// query value. Empty without a domain or a code.
QString buildInviteUrl(const QString& inviteDomain, const QString& code);

// "¥" and the amount rounded to a whole number.
QString formatInviteMoney(double amount);
