/*
 * Converts a registry value's state to JSON and back. Reading doesn't reject a malformed record:
 * it falls back to an absent value or to empty members.
 */
#include "engine/RegistryValueRecord.h"

Json RegistryValueRecord::toJson() const
{
    if (!exists)
        return Json{{"exists", false}};
    return Json{{"exists", true}, {"type", json::utf8(type)}, {"data", json::utf8(data)}};
}

RegistryValueRecord RegistryValueRecord::fromJson(const Json& record)
{
    RegistryValueRecord r;
    if (!record.is_object())
        return r;
    const auto exists = record.find("exists");
    r.exists = exists != record.end() && exists->is_boolean() && exists->get<bool>();
    if (!r.exists)
        return r;
    r.type = json::stringAt(record, "type").value_or(QString());
    const auto data = record.find("data");
    // Text is taken without JSON quotes; a stored number 1 becomes "1".
    if (data != record.end() && !data->is_null())
        r.data = data->is_string() ? json::qstr(data->get<std::string>()) : json::qstr(data->dump());
    return r;
}
