#include "screens/store/PaymentMethod.h"

#include "foundation/Errors.h"

namespace {
const Json* present(const Json& item, const char* key)
{
    const auto it = item.find(key);
    return it == item.end() || it->is_null() ? nullptr : &*it;
}

FormatError wrong(const char* key, const char* wanted)
{
    return FormatError(QStringLiteral("Payment method field '%1' is not %2").arg(QLatin1String(key), QLatin1String(wanted)));
}
}  // namespace

PaymentMethod PaymentMethod::fromJson(const Json& item)
{
    if (!item.is_object())
        throw FormatError(QStringLiteral("Payment method is not an object"));
    PaymentMethod m;
    if (const Json* v = present(item, "id")) {
        if (!v->is_number_integer())
            throw wrong("id", "an integer");
        m.id = v->get<qint64>();
    }
    if (const Json* v = present(item, "name")) {
        if (!v->is_string())
            throw wrong("name", "a text");
        m.name = json::qstr(v->get<std::string>());
    }
    if (const Json* v = present(item, "payment"); v && !v->is_string())
        throw wrong("payment", "a text");
    if (const Json* v = present(item, "icon")) {
        if (!v->is_string())
            throw wrong("icon", "a text");
        m.icon = json::qstr(v->get<std::string>());
    }
    return m;
}
