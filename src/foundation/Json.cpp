#include "foundation/Json.h"

namespace json {

std::string toStd(const Json& value)
{
    // Replace invalid UTF-8 rather than throwing: a stray byte in outside data must not crash a writer.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString toText(const Json& value) { return QString::fromStdString(toStd(value)); }

QByteArray toBytes(const Json& value)
{
    const std::string s = toStd(value);
    return QByteArray(s.data(), qsizetype(s.size()));
}

std::optional<Json> parse(std::string_view text)
{
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<Json> parse(const QByteArray& bytes)
{
    return parse(std::string_view(bytes.constData(), size_t(bytes.size())));
}

std::optional<Json> parse(const QString& text) { return parse(text.toUtf8()); }

namespace {
const Json* member(const Json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::optional<QString> stringAt(const Json& object, std::string_view key)
{
    const Json* v = member(object, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return QString::fromStdString(v->get<std::string>());
}

std::optional<long long> intAt(const Json& object, std::string_view key)
{
    const Json* v = member(object, key);
    if (!v || !v->is_number_integer())
        return std::nullopt;
    return v->is_number_unsigned() ? (long long)v->get<unsigned long long>() : v->get<long long>();
}

std::optional<double> numberAt(const Json& object, std::string_view key)
{
    const Json* v = member(object, key);
    if (!v || !v->is_number())
        return std::nullopt;
    return v->get<double>();
}

std::optional<bool> boolAt(const Json& object, std::string_view key)
{
    const Json* v = member(object, key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

}  // namespace json
