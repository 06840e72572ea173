#pragma once

#include <optional>

#include <QString>

#include "foundation/Json.h"

// The invite figures of the account, as read from "invite.info" and kept in the cache's invite slot.
// Figures the backend does not send stay absent; the page shows nothing for them rather than a guess.
struct InviteInfo {
    qint64 inviteCount = 0;
    double paybackSum = 0;                    // hundredths of the currency unit, as the panel sends money
    std::optional<double> commissionRate;     // percent, "commission_rate"
    std::optional<double> pendingCommission;  // "commission_pending", hundredths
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
// query value. Empty without a domain or a code. The link is handed to other people and put in a QR
// code, so it is a web link or nothing: a domain of another scheme ("javascript://", "file://") or one
// that does not make a web address with a host gives no link, and `why` says what was wrong.
QString buildInviteUrl(const QString& inviteDomain, const QString& code, QString* why = nullptr);

// "¥" and an amount the panel sent (hundredths), as every panel amount is shown: 320 is "¥3.20".
QString formatInviteMoney(double hundredths);
