#pragma once

#include <QString>

#include "foundation/Json.h"

// One payment method the panel offers ("pay.methods"). Method id -1 is not in that list: sent as the
// method it pays an order from the account balance.
class PaymentMethod {
public:
    static constexpr qint64 kBalance = -1;

    qint64 id = 0;
    QString name;
    QString icon;  // an image URL, may be empty; kept for display only

    // Throws FormatError when "id" is not an integer, "name" or "payment" not a text, "icon" neither a
    // text nor null.
    static PaymentMethod fromJson(const Json& item);
};
