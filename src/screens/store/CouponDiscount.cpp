/*
 * Turns the panel's coupon reply into a discount, or into a refusal with a reason, and takes that
 * discount off a price in whole hundredths. The constructor is private and fromReply checks the
 * ranges, so apply can rely on a non-negative value and a percentage of at most 100.
 */
#include "screens/store/CouponDiscount.h"

#include <algorithm>

namespace {

std::optional<CouponDiscount> refuse(QString* why, const QString& reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

// Only a JSON integer: a text or a real is a reply the client does not guess at.
std::optional<qint64> wholeNumber(const Json& v)
{
    if (v.is_number_integer())
        return v.get<qint64>();
    return std::nullopt;
}

}  // namespace

std::optional<CouponDiscount> CouponDiscount::fromReply(const Json& reply, QString* why)
{
    if (!reply.is_object())
        return refuse(why, QStringLiteral("the reply is not an object"));
    const auto type = reply.find("type");
    const auto value = reply.find("value");
    if (type == reply.end() || value == reply.end())
        return refuse(why, QStringLiteral("the reply has no type or no value"));
    const std::optional<qint64> t = wholeNumber(*type);
    const std::optional<qint64> v = wholeNumber(*value);
    if (!t || (*t != 1 && *t != 2))
        return refuse(why, QStringLiteral("unknown coupon type %1").arg(QString::fromStdString(type->dump())));
    // Only a percentage is capped at 100; an amount may exceed the price, and apply then stops at
    // zero.
    if (!v || *v < 0 || (*t == 2 && *v > 100))
        return refuse(why, QStringLiteral("unusable coupon value %1").arg(QString::fromStdString(value->dump())));
    return CouponDiscount(*t == 1 ? Kind::Amount : Kind::Percent, *v);
}

qint64 CouponDiscount::apply(qint64 priceCents) const
{
    const qint64 price = std::max<qint64>(0, priceCents);
    // Adding 50 before dividing rounds the discount, not the price: 1% of 250 gives (250 + 50) /
    // 100 = 3, leaving 247.
    const qint64 off = m_kind == Kind::Amount ? m_value : (price * m_value + 50) / 100;
    return std::max<qint64>(0, price - off);
}
