#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

// JSON documents are ordered_json throughout: key order is part of several formats
// (hashed outbound entries, the query envelope, stored records) and integers stay apart from reals.
using Json = nlohmann::ordered_json;
// A document several readers share, read-only: passing it on copies no member.
using SharedJson = std::shared_ptr<const Json>;

namespace json {

// Compact UTF-8 text of a document, the form every file, hash and native call uses.
QString toText(const Json& value);
QByteArray toBytes(const Json& value);
std::string toStd(const Json& value);

// The one reading entry for every document from outside (backend and daemon replies, subscription
// content, stored records read back). A malformed text answers nullopt, never throws; so does a document
// nested deeper than kMaxDepth arrays and objects: copying, writing out or comparing a document recurses
// once per level, and a reply of tens of thousands of levels would end the thread's stack. No real
// document comes near the limit. problem, when given, receives what was wrong (for a log line).
inline constexpr int kMaxDepth = 256;
std::optional<Json> parse(const QString& text, QString* problem = nullptr);
std::optional<Json> parse(const QByteArray& bytes, QString* problem = nullptr);
std::optional<Json> parse(std::string_view text, QString* problem = nullptr);
// True when the text nests arrays and objects deeper than limit (strings are skipped as JSON reads them).
bool nestsDeeperThan(std::string_view text, int limit);

// Conversions at the edges between Qt text and the UTF-8 inside JSON.
inline std::string utf8(const QString& s) { return s.toStdString(); }
inline QString qstr(const std::string& s) { return QString::fromStdString(s); }

// Loose readers for objects that came from outside: absent or wrong-typed members give nullopt.
std::optional<QString> stringAt(const Json& object, std::string_view key);
std::optional<long long> intAt(const Json& object, std::string_view key);
std::optional<double> numberAt(const Json& object, std::string_view key);
std::optional<bool> boolAt(const Json& object, std::string_view key);

// Strict readers for replies and stored records: an absent or null member gives nullopt; a member of another
// type, an integer beyond 64 bits, or an object that is no object throws FormatError ("<where> 'key' must be
// text"; where names the reply or record and may be empty).
std::optional<QString> textMember(const Json& object, std::string_view key, std::string_view where = {});
std::optional<qint64> integerMember(const Json& object, std::string_view key, std::string_view where = {});
std::optional<bool> booleanMember(const Json& object, std::string_view key, std::string_view where = {});
// A text member the object cannot be without: absent or null throws too ("<where> 'key' is required").
QString requiredText(const Json& object, std::string_view key, std::string_view where = {});
// The same for a value found another way (nullptr gives nullopt as null does); name is what the error calls it.
std::optional<QString> textValue(const Json* value, std::string_view name);
std::optional<qint64> integerValue(const Json* value, std::string_view name);

}  // namespace json
