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

bool nestsDeeperThan(std::string_view text, int limit)
{
    // In a well-formed text every bracket outside a string is structure; in a malformed one the count may
    // be off, but the parser refuses that text anyway.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

std::optional<Json> parse(std::string_view text, QString* problem)
{
    // The parser itself does not recurse, but everything done with its result afterwards does: the depth is
    // refused before a document exists.
    if (nestsDeeperThan(text, kMaxDepth)) {
        if (problem)
            *problem = QStringLiteral("nested deeper than %1 levels").arg(kMaxDepth);
        return std::nullopt;
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        if (problem)
            *problem = QString::fromUtf8(e.what());
        return std::nullopt;
    }
}

std::optional<Json> parse(const QByteArray& bytes, QString* problem)
{
    return parse(std::string_view(bytes.constData(), size_t(bytes.size())), problem);
}

std::optional<Json> parse(const QString& text, QString* problem) { return parse(text.toUtf8(), problem); }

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
