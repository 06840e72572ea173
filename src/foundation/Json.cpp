/*
 * Turns outside text into JSON documents, writes them back and reads typed members from them. The
 * parse overloads all end in the string_view one, which checks nesting before the parser runs and
 * turns its exceptions into nullopt. Members are then read in one of two ways: the loose readers
 * go through member() and treat any mismatch as absent, while the strict ones go through
 * strictMember() and throw FormatError that names the member. The strict text and integer rules
 * sit in textOf and integerOf, shared by the member and the value readers.
 */
#include "foundation/Json.h"

#include <limits>

#include "foundation/Errors.h"

namespace json {

std::string toStd(const Json& value)
{
    // Replace invalid UTF-8 rather than throwing: a stray byte in outside data must not crash a writer.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString toText(const Json& value) { return QString::fromStdString(toStd(value)); }

QByteArray toBytes(const Json& value)
{
    // QByteArray copies the bytes, so the result does not depend on this local string.
    const std::string s = toStd(value);
    return QByteArray(s.data(), qsizetype(s.size()));
}

// One pass with no allocation, stopping at the first bracket over the limit. With limit 2, "[[1]]"
// passes and "[[[" is refused at its third bracket.
bool nestsDeeperThan(std::string_view text, int limit)
{
    // In a well-formed text every bracket outside a string is structure; in a malformed one the count may
    // be off, but the parser refuses that text anyway.
    int depth = 0;
    bool inString = false;
    // True for just the one character after a backslash. In a string ending in two backslashes the
    // second clears the flag, so the quote after them closes the string; otherwise later brackets
    // would be taken for text.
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

// On success problem is left untouched, so callers judge by the result and not by that text.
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
    // The view only borrows the bytes, which is enough because parsing ends before this returns.
    return parse(std::string_view(bytes.constData(), size_t(bytes.size())), problem);
}

// The temporary from toUtf8 lives until the end of the full expression, so it outlasts the parse.
std::optional<Json> parse(const QString& text, QString* problem) { return parse(text.toUtf8(), problem); }

namespace {
// The pointer leads into the object itself. ordered_json keeps its members in a vector, so adding
// or erasing one may leave the pointer dangling; callers read it at once.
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
    // A number written with a fraction or exponent is stored as a real, so 3.0 gives nullopt here.
    if (!v || !v->is_number_integer())
        return std::nullopt;
    return v->is_number_unsigned() ? (long long)v->get<unsigned long long>() : v->get<long long>();
}

std::optional<double> numberAt(const Json& object, std::string_view key)
{
    const Json* v = member(object, key);
    // Integers are accepted too, but a double holds them exactly only up to 2^53.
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

namespace {

// Builds the name used in error texts: where "reply" and key "id" give reply 'id', an empty where
// gives just 'id'.
QString quotedName(std::string_view where, std::string_view key)
{
    const QString name = QLatin1Char('\'') + QString::fromUtf8(key.data(), qsizetype(key.size())) + QLatin1Char('\'');
    return where.empty() ? name : QString::fromUtf8(where.data(), qsizetype(where.size())) + QLatin1Char(' ') + name;
}

// Unlike member(), a value that is no object is an error here. A missing key is still only
// nullptr, which leaves the caller to decide whether it may be absent.
const Json* strictMember(const Json& object, std::string_view key, std::string_view where)
{
    if (!object.is_object())
        throw FormatError(quotedName(where, key) + QStringLiteral(" read from a value that is not an object"));
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> textOf(const Json* value, const QString& name)
{
    // A JSON null counts as absent, so only a value of a wrong type throws.
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        throw FormatError(name + QStringLiteral(" must be text"));
    return QString::fromStdString(value->get_ref<const std::string&>());
}

std::optional<qint64> integerOf(const Json* value, const QString& name)
{
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_number_integer())
        throw FormatError(name + QStringLiteral(" must be an integer"));
    // The parser stores non-negative integers as unsigned. 9223372036854775808 would turn negative
    // in the conversion below, so it is refused; a number too large even for unsigned was parsed
    // as a real and already failed the integer test.
    if (value->is_number_unsigned() && value->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        throw FormatError(name + QStringLiteral(" is out of range"));
    return value->get<qint64>();
}

}  // namespace

std::optional<QString> textMember(const Json& object, std::string_view key, std::string_view where)
{
    return textOf(strictMember(object, key, where), quotedName(where, key));
}

QString requiredText(const Json& object, std::string_view key, std::string_view where)
{
    std::optional<QString> text = textMember(object, key, where);
    // Only absent or null fails; an empty string is a present value and passes.
    if (!text)
        throw FormatError(quotedName(where, key) + QStringLiteral(" is required"));
    // The move is needed because *text is not a local variable's name, so a plain return would
    // copy.
    return std::move(*text);
}

std::optional<qint64> integerMember(const Json& object, std::string_view key, std::string_view where)
{
    return integerOf(strictMember(object, key, where), quotedName(where, key));
}

std::optional<bool> booleanMember(const Json& object, std::string_view key, std::string_view where)
{
    const Json* value = strictMember(object, key, where);
    // No conversion is tried: 0, 1 or "true" in place of a boolean throws below.
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_boolean())
        throw FormatError(quotedName(where, key) + QStringLiteral(" must be a boolean"));
    return value->get<bool>();
}

std::optional<QString> textValue(const Json* value, std::string_view name)
{
    // The name goes into the error as given, without the quotes quotedName adds for members.
    return textOf(value, QString::fromUtf8(name.data(), qsizetype(name.size())));
}

std::optional<qint64> integerValue(const Json* value, std::string_view name)
{
    return integerOf(value, QString::fromUtf8(name.data(), qsizetype(name.size())));
}

}  // namespace json
