#pragma once

#include <optional>
#include <string>

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

// JSON documents are ordered_json throughout: key order is part of several formats
// (hashed outbound entries, the query envelope, stored records) and integers stay apart from reals.
using Json = nlohmann::ordered_json;

namespace json {

// Compact UTF-8 text of a document, the form every file, hash and native call uses.
QString toText(const Json& value);
QByteArray toBytes(const Json& value);
std::string toStd(const Json& value);

// Parses a document; a malformed text answers nullopt, never throws.
std::optional<Json> parse(const QString& text);
std::optional<Json> parse(const QByteArray& bytes);
std::optional<Json> parse(std::string_view text);

// Conversions at the edges between Qt text and the UTF-8 inside JSON.
inline std::string utf8(const QString& s) { return s.toStdString(); }
inline QString qstr(const std::string& s) { return QString::fromStdString(s); }

// Loose readers for objects that came from outside: absent or wrong-typed members give nullopt.
std::optional<QString> stringAt(const Json& object, std::string_view key);
std::optional<long long> intAt(const Json& object, std::string_view key);
std::optional<double> numberAt(const Json& object, std::string_view key);
std::optional<bool> boolAt(const Json& object, std::string_view key);

}  // namespace json
