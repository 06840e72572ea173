#pragma once

#include <optional>

#include <QString>

#include "foundation/Json.h"

// What an accepted coupon takes off a price, as the panel's "coupon.check" reply states it. The panel
// applies the same rule when it creates the order, so the total the checkout shows, the balance decision
// and the amount the order is created at all agree. Prices are in the panel's hundredths.
class CouponDiscount {
public:
    enum class Kind { Amount = 1, Percent = 2 };

    // nullopt (and the reason in `why`) when the reply does not say a discount the client can apply:
    // a type other than 1 (an amount in hundredths) or 2 (a percentage from 0 to 100), or a value that
    // is not a non-negative JSON integer.
    static std::optional<CouponDiscount> fromReply(const Json& reply, QString* why = nullptr);

    Kind kind() const { return m_kind; }
    qint64 value() const { return m_value; }
    // The price after the discount, never below zero; a percentage is rounded to the nearest hundredth,
    // a half upwards.
    qint64 apply(qint64 priceCents) const;

private:
    CouponDiscount(Kind kind, qint64 value) : m_kind(kind), m_value(value) {}
    Kind m_kind;
    qint64 m_value;
};
