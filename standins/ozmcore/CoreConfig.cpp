#include "CoreConfig.h"

namespace {
bool fail(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

std::vector<std::string> textList(const nlohmann::json& value)
{
    std::vector<std::string> out;
    if (!value.is_array())
        return out;
    for (const auto& item : value)
        if (item.is_string())
            out.push_back(item.get<std::string>());
    return out;
}

bool parseInbound(const nlohmann::json& entry, InboundEntry& item, std::string* error)
{
    if (!entry.is_object())
        return fail(error, "config: inbound entry is not an object");
    const std::string code = entry.value("c", std::string());
    if (code == "b1")
        item.kind = InboundEntry::Kind::socks;
    else if (code == "b2")
        item.kind = InboundEntry::Kind::http;
    else
        return fail(error, "config: unsupported inbound protocol code \"" + code + "\"");
    item.tag = entry.value("t", code);
    item.listen = entry.value("l", std::string("127.0.0.1"));
    const auto port = entry.find("p");
    if (port == entry.end() || !port->is_number_integer() || port->get<long long>() < 0 || port->get<long long>() > 65535)
        return fail(error, "config: inbound " + item.tag + " has no valid port");
    item.port = port->get<int>();
    const auto settings = entry.find("s");
    if (settings != entry.end() && settings->is_object()) {
        const auto accounts = settings->find("accounts");
        if (accounts != settings->end() && accounts->is_array()) {
            for (const auto& account : *accounts) {
                if (!account.is_object())
                    continue;
                item.accounts.emplace_back(account.value("user", std::string()), account.value("pass", std::string()));
            }
        }
        if (item.kind == InboundEntry::Kind::socks && settings->value("au", std::string()) == "password"
            && item.accounts.empty())
            return fail(error, "config: socks inbound " + item.tag + " wants password auth but lists no accounts");
    }
    return true;
}
}

std::optional<OutboundEntry> CoreConfig::parseOutbound(const nlohmann::json& entry, std::string* error)
{
    if (!entry.is_object()) {
        fail(error, "config: outbound entry is not an object");
        return std::nullopt;
    }
    OutboundEntry item;
    item.code = entry.contains("c") && entry["c"].is_string() ? entry["c"].get<std::string>() : std::string();
    item.tag = entry.contains("t") && entry["t"].is_string() ? entry["t"].get<std::string>() : std::string();
    if (item.tag.empty()) {
        fail(error, "config: outbound without tag \"t\"");
        return std::nullopt;
    }
    item.entry = entry;
    return item;
}

std::optional<CoreConfig> CoreConfig::parse(const std::string& text, std::string* error)
{
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        fail(error, "config: document is not valid JSON");
        return std::nullopt;
    }
    if (!doc.is_object()) {
        fail(error, "config: document is not a JSON object");
        return std::nullopt;
    }
    CoreConfig config;
    if (doc.contains("L") && doc["L"].is_object())
        config.logLevel = doc["L"].value("lv", std::string("warning"));

    if (doc.contains("I")) {
        if (!doc["I"].is_array()) {
            fail(error, "config: \"I\" is not a list");
            return std::nullopt;
        }
        for (const auto& entry : doc["I"]) {
            InboundEntry item;
            if (!parseInbound(entry, item, error))
                return std::nullopt;
            config.inbounds.push_back(std::move(item));
        }
    }

    if (!doc.contains("O") || !doc["O"].is_array() || doc["O"].empty()) {
        fail(error, "config: no outbounds (\"O\" missing or empty)");
        return std::nullopt;
    }
    for (const auto& entry : doc["O"]) {
        auto item = parseOutbound(entry, error);
        if (!item)
            return std::nullopt;
        config.outbounds.push_back(std::move(*item));
    }

    if (doc.contains("R") && doc["R"].is_object()) {
        const auto& routing = doc["R"];
        config.domainStrategy = routing.value("ds", std::string());
        if (routing.contains("rl") && routing["rl"].is_array()) {
            for (const auto& rule : routing["rl"]) {
                if (!rule.is_object())
                    continue;
                RouteRuleEntry item;
                item.target = rule.value("ot", std::string());
                item.domains = textList(rule.value("do", nlohmann::json()));
                item.ips = textList(rule.value("ip", nlohmann::json()));
                item.matchesNetwork = rule.contains("network") && rule["network"].is_string()
                    && rule["network"].get<std::string>().find("tcp") != std::string::npos;
                if (item.target.empty())
                    continue;
                config.rules.push_back(std::move(item));
            }
        }
    }
    return config;
}
