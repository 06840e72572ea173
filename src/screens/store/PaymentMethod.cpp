/*
 * Reads one payment method from JSON, throwing when the item is not an object; a member read as
 * having no value keeps its default, 0 or an empty text.
 */
#include "screens/store/PaymentMethod.h"

#include "foundation/Errors.h"

PaymentMethod PaymentMethod::fromJson(const Json& item)
{
    if (!item.is_object())
        throw FormatError(QStringLiteral("Payment method is not an object"));
    PaymentMethod m;
    m.id = json::integerMember(item, "id", "Payment method").value_or(m.id);
    m.name = json::textMember(item, "name", "Payment method").value_or(m.name);
    json::textMember(item, "payment", "Payment method");  // only its type is checked
    m.icon = json::textMember(item, "icon", "Payment method").value_or(m.icon);
    return m;
}
