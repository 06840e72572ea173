/*
 * Turns the core's JSON configuration text into typed inbounds, outbounds and routing rules.
 * Parsing goes through the log, inbound, outbound and routing sections in that order and gives up
 * at the first error, so a caller gets a complete configuration or none. Structural faults are
 * refused with a message, while some optional parts of the wrong shape are skipped. Outbound
 * entries have a reader of their own, because a swap into a running engine hands over a single
 * entry without a document.
 */
#include "CoreConfig.h"

namespace {
// Always returns false, so a reader that answers bool can report and leave in one statement.
// Readers that answer an optional call it and then return nullopt themselves. The error pointer
// may be null.
bool fail(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

// The text under key, fallback when the key is absent; nullopt (with the error) when it holds anything
// but text, so a document with a number where a name belongs is refused, never read half-way.
std::optional<std::string> textAt(const nlohmann::json& object, const char* key, const std::string& fallback,
                                  const std::string& where, std::string* error)
{
    // An explicit null counts as absent and gives the fallback, but an empty text is kept as it
    // is.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return fallback;
    if (!it->is_string()) {
        fail(error, "config: " + where + " \"" + key + "\" is not text");
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Lenient, unlike textAt: a value that is no list gives an empty result, and elements that are not
// text are dropped. ["a", 5, "b"] becomes a and b.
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

// On false the item may be partly filled, so the caller must drop it; parseDocument gives up the
// whole document.
bool parseInbound(const nlohmann::json& entry, InboundEntry& item, std::string* error)
{
    if (!entry.is_object())
        return fail(error, "config: inbound entry is not an object");
    const auto codeText = textAt(entry, "c", std::string(), "inbound", error);
    if (!codeText)
        return false;
    const std::string code = *codeText;
    if (code == "b1")
        item.kind = InboundEntry::Kind::socks;
    else if (code == "b2")
        item.kind = InboundEntry::Kind::http;
    else
        return fail(error, "config: unsupported inbound protocol code \"" + code + "\"");
    const auto tag = textAt(entry, "t", code, "inbound", error);
    if (!tag)
        return false;
    item.tag = *tag;
    const auto listen = textAt(entry, "l", std::string("127.0.0.1"), "inbound " + item.tag, error);
    if (!listen)
        return false;
    item.listen = *listen;
    const auto port = entry.find("p");
    // The port is required and must be a JSON integer, so "1080" and 1080.0 are both refused. The
    // range is tested as long long before the narrowing to int; 0 and 65535 pass, 65536 does not.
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
                const auto user = textAt(account, "user", std::string(), "account of inbound " + item.tag, error);
                // The password is read only once the user name was readable, so the error still
                // describes the first fault. A missing name or password becomes an empty text, and
                // the account is still added.
                const auto pass = user ? textAt(account, "pass", std::string(), "account of inbound " + item.tag, error) : std::nullopt;
                if (!user || !pass)
                    return false;
                item.accounts.emplace_back(*user, *pass);
            }
        }
        const auto auth = textAt(*settings, "au", std::string(), "inbound " + item.tag + " settings", error);
        if (!auth)
            return false;
        // requireAuth() looks at the accounts alone, so without this check a socks listener
        // configured for passwords would accept clients without one.
        if (item.kind == InboundEntry::Kind::socks && *auth == "password" && item.accounts.empty())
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
    // A code that is missing or not text becomes empty and is tolerated. The tag is compulsory,
    // because outbounds are looked up by it.
    item.code = entry.contains("c") && entry["c"].is_string() ? entry["c"].get<std::string>() : std::string();
    item.tag = entry.contains("t") && entry["t"].is_string() ? entry["t"].get<std::string>() : std::string();
    if (item.tag.empty()) {
        fail(error, "config: outbound without tag \"t\"");
        return std::nullopt;
    }
    // The whole JSON entry is kept next to the two extracted texts, so its other keys remain
    // available later.
    item.entry = entry;
    return item;
}

std::optional<CoreConfig> CoreConfig::parse(const std::string& text, std::string* error)
{
    // Anything the readers below did not foresee in a document's shape is still its error, never the process's.
    try {
        return parseDocument(text, error);
    } catch (const std::exception& e) {
        fail(error, std::string("config: unreadable document: ") + e.what());
        return std::nullopt;
    }
}

std::optional<CoreConfig> CoreConfig::parseDocument(const std::string& text, std::string* error)
{
    // With exceptions switched off, malformed text yields a discarded value, which is turned into
    // a plain message below.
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
    if (doc.contains("L") && doc["L"].is_object()) {
        const auto level = textAt(doc["L"], "lv", std::string("warning"), "log settings", error);
        if (!level)
            return std::nullopt;
        config.logLevel = *level;
    }

    // Inbounds may be left out altogether, but an "I" that is present must be a list. One bad
    // entry refuses the document.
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

    // A configuration that parses therefore has at least one outbound.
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
        const auto strategy = textAt(routing, "ds", std::string(), "routing", error);
        if (!strategy)
            return std::nullopt;
        config.domainStrategy = *strategy;
        if (routing.contains("rl") && routing["rl"].is_array()) {
            for (const auto& rule : routing["rl"]) {
                if (!rule.is_object())
                    continue;
                RouteRuleEntry item;
                const auto target = textAt(rule, "ot", std::string(), "routing rule", error);
                if (!target)
                    return std::nullopt;
                item.target = *target;
                // A missing matcher is read as null, which textList turns into an empty list.
                item.domains = textList(rule.value("do", nlohmann::json()));
                item.ips = textList(rule.value("ip", nlohmann::json()));
                // The network is matched by substring: "tcp" and "tcp,udp" set the flag, "udp"
                // alone does not.
                item.matchesNetwork = rule.contains("network") && rule["network"].is_string()
                    && rule["network"].get<std::string>().find("tcp") != std::string::npos;
                // A rule without a target is skipped and the document still accepted, whereas a
                // target that is not text has already refused it above.
                if (item.target.empty())
                    continue;
                config.rules.push_back(std::move(item));
            }
        }
    }
    return config;
}
