// The Clash YAML entry reader of ServerNode: one "proxies" entry (its members, their values as JSON) to a node.
#include "subscription/ServerNode.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "subscription/OptionReaders.h"
#include "subscription/ShareLinks.h"

namespace {

using opt::at;
using opt::present;

using Members = std::vector<std::pair<std::string, Json>>;

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The text form of a value as opt::textOf gives it, without a copy when the value is a text (nearly every
// value read here); any other form is kept in `scratch`. The view lives as long as the value and `scratch`.
std::optional<std::string_view> textIn(const Json& value, std::string& scratch)
{
    if (value.is_string())
        return std::string_view(value.get_ref<const std::string&>());
    auto text = opt::textOf(value);
    if (!text)
        return std::nullopt;
    scratch = std::move(*text);
    return std::string_view(scratch);
}

QString textOr(const Json& value, std::string_view fallback)
{
    std::string scratch;
    return qs(textIn(value, scratch).value_or(fallback));
}

// A word that many nodes share (a network or cipher name), as one text for all of them.
QString wordOr(const Json& value, std::string_view fallback)
{
    std::string scratch;
    return ServerNode::protocolWord(textIn(value, scratch).value_or(fallback));
}

// What opt::intOf makes of a value's text form: an integer and a text read as they stand (their text form
// reads back as the same number or as nothing), anything else through its text.
std::optional<long long> intOfText(const Json& value)
{
    if (value.is_null())
        return 0;
    if (value.is_number_integer() || value.is_string())
        return opt::intOf(value);
    return opt::intOf(Json(*opt::textOf(value)));
}

// An entry's members, looked up by key. Most lookups ask for a key the entry does not have: the lengths of
// its keys turn nearly all of those away without comparing a single key.
class Entry {
public:
    explicit Entry(const Members& members) : m_members(members)
    {
        for (const auto& member : members)
            m_lengths |= lengthBit(member.first.size());
    }
    const Json* find(std::string_view key) const
    {
        if (!(m_lengths & lengthBit(key.size())))
            return nullptr;
        for (const auto& member : m_members)
            if (member.first.size() == key.size() && (key.empty() || member.first[0] == key[0]) && member.first == key)
                return &member.second;
        return nullptr;
    }
    // The members as one JSON object, a copy, for the readers that take a whole entry.
    Json object() const
    {
        Json out = opt::objectWithRoom(m_members.size());
        for (const auto& [key, value] : m_members)
            out.get_ref<Json::object_t&>().emplace_back(key, value);
        return out;
    }

private:
    static uint64_t lengthBit(size_t length) { return uint64_t(1) << std::min<size_t>(length, 63); }
    const Members& m_members;
    uint64_t m_lengths = 0;
};

// The member `key`, or a null value: as opt::at reads a JSON object.
const Json& at(const Entry& e, std::string_view key)
{
    static const Json none;
    const Json* value = e.find(key);
    return value ? *value : none;
}

bool present(const Entry& e, std::string_view key)
{
    return !at(e, key).is_null();
}

// What the reader writes over an entry's members, in the order first written: a key written again keeps
// its place and takes the later value. A first write of what the entry already holds under that key (its
// own text, or its own member written back) changes nothing and is not kept. Nothing is read back from here.
class Writes {
public:
    Writes(Members& written, const Entry& entry) : m_written(written), m_entry(entry) { m_written.clear(); }

    class Slot {
    public:
        Slot(Writes& writes, std::string_view key) : m_writes(writes), m_key(key) {}
        template <typename T>
        void operator=(T&& value)
        {
            m_writes.put(m_key, std::forward<T>(value));
        }

    private:
        Writes& m_writes;
        std::string_view m_key;
    };
    Slot operator[](std::string_view key) { return Slot(*this, key); }

private:
    template <typename T>
    void put(std::string_view key, T&& value)
    {
        for (auto& member : m_written)
            if (member.first == key) {
                member.second = std::forward<T>(value);
                return;
            }
        if (const Json* own = m_entry.find(key); own && holds(*own, value))
            return;
        m_written.emplace_back(std::string(key), Json(std::forward<T>(value)));
    }

    template <typename T>
    static bool holds(const Json& own, const T& value)
    {
        using D = std::decay_t<T>;
        if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, const char*>)
            return own.is_string() && own.get_ref<const std::string&>() == value;
        else if constexpr (std::is_same_v<D, Json>)
            return &own == &value;
        else
            return false;
    }

    Members& m_written;
    const Entry& m_entry;
};

const Json* blockOf(const Entry& e, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
        if (const Json* m = opt::stringKeyedMapOf(at(e, key)))
            return m;
    return nullptr;
}

const Json& member(const Json* block, std::string_view key)
{
    static const Json none;
    return block ? at(*block, key) : none;
}

// `textOf` of the first source that gives a text; an empty text stops the search.
std::optional<std::string> textElse(std::initializer_list<const Json*> sources)
{
    for (const Json* v : sources)
        if (auto t = opt::textOf(*v))
            return t;
    return std::nullopt;
}

bool isTrue(const Json& v)
{
    return v.is_boolean() && v.get<bool>();
}

// Items' text forms joined by ",", nothing trimmed or dropped.
std::string joinedItems(const Json& list)
{
    std::string out;
    bool first = true;
    for (const auto& item : list) {
        if (!first)
            out.push_back(',');
        first = false;
        out += opt::textOf(item).value_or("null");
    }
    return out;
}

// "alpn" as the share links write it: a list joined by ",", any other value as it is.
void putAlpn(Writes& o, const Entry& e)
{
    const Json& alpn = at(e, "alpn");
    if (alpn.is_array())
        o["alpn"] = joinedItems(alpn);
    else if (!alpn.is_null())
        o["alpn"] = alpn;
}

void putText(Writes& o, const char* key, const std::optional<std::string>& text)
{
    if (text)
        o[key] = *text;
}

void putNonEmpty(Writes& o, const char* key, const std::optional<std::string>& text)
{
    if (text && !text->empty())
        o[key] = *text;
}

struct Blocks {
    const Json* splithttp;
    const Json* xhttp;
    const Json* ws;
    const Json* grpc;
    const Json* h2;
    const Json* reality;
    Json legacyWs;  // "ws-path" and "ws-headers", the WebSocket options as older configurations write them

    Blocks(const Blocks&) = delete;  // `ws` may point at its own legacyWs
    Blocks& operator=(const Blocks&) = delete;

    explicit Blocks(const Entry& e)
    {
        splithttp = blockOf(e, {"splithttp-opts", "splithttpOpts", "split-http-opts", "splitHttpOpts"});
        xhttp = blockOf(e, {"xhttp-opts", "xhttpOpts"});
        if (!xhttp)
            xhttp = splithttp;
        ws = blockOf(e, {"ws-opts"});
        if (!ws && (present(e, "ws-path") || present(e, "ws-headers"))) {
            legacyWs = Json::object();
            if (present(e, "ws-path"))
                legacyWs["path"] = at(e, "ws-path");
            if (present(e, "ws-headers"))
                legacyWs["headers"] = at(e, "ws-headers");
            ws = &legacyWs;
        }
        grpc = blockOf(e, {"grpc-opts", "grpcOpts"});
        h2 = blockOf(e, {"h2-opts", "http-opts", "httpOpts"});
        reality = blockOf(e, {"reality-opts", "realityOpts"});
    }
};

// The header of that name: header names are matched without regard to case ("Host", "host", "HOST").
const Json& headerNamed(const Json* headers, std::string_view lowerName)
{
    static const Json none;
    if (!headers)
        return none;
    if (const Json& exact = at(*headers, lowerName); !exact.is_null())
        return exact;
    for (const auto& [key, value] : headers->items()) {
        if (key.size() != lowerName.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i) {
            const char c = key[i];
            same = (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) == lowerName[i];
        }
        if (same && !value.is_null())
            return value;
    }
    return none;
}

// host, path, serviceName, multiMode, mode, headers and alpn, as vmess, trojan and vless write them.
void writeTransport(Writes& o, const Entry& e, const Blocks& b)
{
    std::optional<std::string> host = opt::textOf(headerNamed(opt::stringKeyedMapOf(member(b.ws, "headers")), "host"));
    if (!host)
        host = shareLinks::commaJoinedText(member(b.h2, "host"));
    if (!host)
        host = shareLinks::commaJoinedText(member(b.xhttp, "host"));
    putNonEmpty(o, "host", host);
    putNonEmpty(o, "path", textElse({&member(b.ws, "path"), &member(b.h2, "path"), &member(b.xhttp, "path")}));
    putNonEmpty(o, "serviceName", textElse({&member(b.grpc, "grpc-service-name"), &member(b.grpc, "serviceName")}));
    if (auto text = textElse({&member(b.grpc, "multiMode"), &member(b.grpc, "multi_mode")})) {
        if (auto flag = opt::parseLooseBool(std::string_view(*text)))
            o["multiMode"] = *flag;
    }
    putNonEmpty(o, "mode", opt::textOf(member(b.xhttp, "mode")));
    if (const Json* headers = opt::stringKeyedMapOf(member(b.xhttp, "headers")); headers && !headers->empty())
        o["headers"] = *headers;
    putAlpn(o, e);
}

std::optional<std::string> securityOf(const Entry& e, const Blocks& b)
{
    if (auto text = opt::textOf(at(e, "security")))
        return text;
    if (b.reality)
        return std::string("reality");
    if (isTrue(at(e, "tls")))
        return std::string("tls");
    return std::nullopt;
}

void writeRealityKeys(Writes& o, const Blocks& b)
{
    if (!b.reality)
        return;
    for (auto [written, source] : {std::pair{"pbk", "public-key"}, {"sid", "short-id"}, {"spx", "spider-x"}}) {
        const Json& v = at(*b.reality, source);
        if (!v.is_null())
            o[written] = v;
    }
}

std::optional<std::string> fpOf(const Entry& e)
{
    return textElse({&at(e, "fp"), &at(e, "client-fingerprint")});
}

// sni of trojan, vless and anytls: "sni", else "servername", else the server address; always written.
std::string sniOf(const Entry& e, std::string_view address)
{
    return textElse({&at(e, "sni"), &at(e, "servername")}).value_or(std::string(address));
}

void writeInsecureFlags(Writes& o, const Entry& e)
{
    if (isTrue(at(e, "skip-cert-verify")))
        o["skip-cert-verify"] = true;
    if (isTrue(at(e, "allowInsecure")))
        o["allowInsecure"] = true;
}

QString splitNetwork(const Entry& e, const Blocks& b)
{
    if (const Json& n = at(e, "network"); !n.is_null())
        return wordOr(n, "");
    if (b.splithttp)
        return QStringLiteral("splithttp");
    if (b.xhttp)
        return QStringLiteral("xhttp");
    return QStringLiteral("tcp");
}

// The node an entry describes, its options left out: what a reader writes over the entry's own members
// goes to `o`, and every value comes from `e`.
ServerNode readClashEntry(const Entry& e, Writes& o)
{
    std::string typeScratch, addressScratch, scratch;
    const std::string_view type = textIn(at(e, "type"), typeScratch).value_or("");
    ServerNode node;
    node.name = textOr(at(e, "name"), "Unknown");
    const std::string_view address = textIn(at(e, "server"), addressScratch).value_or("");
    node.address = qs(address);
    {
        const auto port = intOfText(at(e, "port"));
        node.port = (port && *port >= INT_MIN && *port <= INT_MAX) ? static_cast<int>(*port) : 0;
    }
    // A server that listens on a range of ports ("ports: 8443-8445") and names no port of its own is
    // reached on the first of them.
    if (node.port == 0 && present(e, "ports")) {
        const std::string ports = opt::textOf(at(e, "ports")).value_or("");
        const std::string_view first = opt::trimmed(std::string_view(ports).substr(0, shareLinks::findEither(ports, '-', ',')));
        if (const auto port = opt::intOf(Json(std::string(first))); port && *port > 0 && *port <= 65535)
            node.port = int(*port);
    }
    // Secrets written as bare numbers ("password: 123456") are texts to every protocol: YAML typed them.
    for (const char* key : {"password", "uuid", "auth", "auth-str", "token", "private-key", "privateKey", "public-key",
                            "publicKey", "pre-shared-key"})
        if (const Json& v = at(e, key); v.is_number())
            o[key] = *opt::textOf(v);
    const Blocks b(e);

    if (type == "vmess") {
        node.protocol = QStringLiteral("vmess");
        if (auto uuid = textIn(at(e, "uuid"), scratch))
            node.credential = qs(*uuid);
        node.alterId = wordOr(at(e, "alterId"), "0");
        node.security = ServerNode::protocolWord(textElse({&at(e, "cipher"), &at(e, "security")}).value_or("auto"));
        if (const Json& n = at(e, "network"); !n.is_null())
            node.network = wordOr(n, "");
        else if (present(e, "ws-opts") || present(e, "ws-path") || present(e, "ws-headers"))
            node.network = QStringLiteral("ws");
        else if (present(e, "grpc-opts") || present(e, "grpcOpts"))
            node.network = QStringLiteral("grpc");
        else if (present(e, "h2-opts") || present(e, "http-opts") || present(e, "httpOpts"))
            node.network = QStringLiteral("h2");
        else if (b.splithttp)
            node.network = QStringLiteral("splithttp");
        else if (b.xhttp)
            node.network = QStringLiteral("xhttp");
        else
            node.network = QStringLiteral("tcp");

        writeTransport(o, e, b);
        const Json& tls = at(e, "tls");
        if (isTrue(tls) || (tls.is_string() && tls.get_ref<const std::string&>() == "tls"))
            o["tls"] = "tls";
        putText(o, "sni", opt::textOf(at(e, "servername")));
        putText(o, "sni", opt::textOf(at(e, "sni")));
        putText(o, "fp", fpOf(e));
        return node;
    }

    if (type == "trojan" || type == "vless") {
        const bool vless = type == "vless";
        node.protocol = ServerNode::protocolWord(type);
        if (auto c = textIn(at(e, vless ? "uuid" : "password"), scratch))
            node.credential = qs(*c);
        node.network = splitNetwork(e, b);
        if (vless) {
            putText(o, "uuid", opt::textOf(at(e, "uuid")));
            if (present(e, "flow"))
                o["flow"] = at(e, "flow");
            putText(o, "encryption", opt::textOf(at(e, "encryption")));
            putText(o, "security", securityOf(e, b));
            o["sni"] = sniOf(e, address);
            putText(o, "fp", fpOf(e));
            writeRealityKeys(o, b);
            writeInsecureFlags(o, e);
            if (present(e, "headerType"))
                o["headerType"] = at(e, "headerType");
        } else {
            o["sni"] = sniOf(e, address);
            putText(o, "security", securityOf(e, b));
            writeInsecureFlags(o, e);
            putText(o, "fp", fpOf(e));
            writeRealityKeys(o, b);
        }
        writeTransport(o, e, b);
        return node;
    }

    if (type == "ss" || type == "shadowsocks2022") {
        node.protocol = QStringLiteral("shadowsocks");
        if (auto c = textIn(at(e, "password"), scratch))
            node.credential = qs(*c);
        const Json* method = &at(e, "cipher");
        if (method->is_null() && type == "shadowsocks2022")
            method = &at(e, "method");
        if (!method->is_null())
            node.security = wordOr(*method, "");
        // The copy already holds "method" and "password" unchanged.
        return node;
    }

    if (type == "hysteria2") {
        node.protocol = QStringLiteral("hysteria2");
        if (auto c = textIn(at(e, "password"), scratch))
            node.credential = qs(*c);
        node.network = QStringLiteral("udp");
        const auto sni = textElse({&at(e, "sni"), &at(e, "peer")});
        o["sni"] = sni ? Json(*sni) : Json();
        return node;
    }

    if (type == "wireguard") {
        node.protocol = QStringLiteral("wireguard");
        const std::string key = textElse({&at(e, "private-key"), &at(e, "privateKey")}).value_or("");
        node.credential = qs(key);
        o["privateKey"] = key;
        o["secretKey"] = key;
        o["publicKey"] = textElse({&at(e, "public-key"), &at(e, "publicKey")}).value_or("");
        o["endpoint"] = std::string(address) + ":" + std::to_string(node.port);
        // The interface's IPv4 and IPv6 addresses, one item each.
        const std::string address4 = textElse({&at(e, "ip"), &at(e, "address")}).value_or("10.0.0.1/32");
        if (auto address6 = opt::textOf(at(e, "ipv6")); address6 && !address6->empty())
            o["address"] = Json::array({address4, *address6});
        else
            o["address"] = address4;
        o["mtu"] = opt::intOf(at(e, "mtu")).value_or(1420);
        const Json& reserved = at(e, "reserved");
        if (reserved.is_array())
            o["reserved"] = reserved;
        else if (e.find("reserved"))
            o["reserved"] = nullptr;
        std::optional<std::string> allowed;
        for (const char* k : {"allowed-ips", "allowed_ips", "allowedIPs"})
            if ((allowed = shareLinks::commaJoinedText(at(e, k))))
                break;
        putText(o, "allowedIPs", allowed);
        return node;
    }

    if (type == "tuic") {
        node.protocol = QStringLiteral("tuic");
        const std::string uuid = opt::textOf(at(e, "uuid")).value_or("");
        node.credential = qs(uuid);
        o["uuid"] = uuid;
        o["password"] = textElse({&at(e, "password"), &at(e, "token")}).value_or("");
        o["congestion_control"] =
            textElse({&at(e, "congestion-controller"), &at(e, "congestion_control")}).value_or("cubic");
        o["udp_relay_mode"] = textElse({&at(e, "udp-relay-mode"), &at(e, "udp_relay_mode")}).value_or("native");
        o["sni"] = opt::textOf(at(e, "sni")).value_or(std::string(address));
        putAlpn(o, e);
        return node;
    }

    if (type == "lurmond") {
        node.protocol = QStringLiteral("lurmond");
        if (auto c = textIn(at(e, "password"), scratch))
            node.credential = qs(*c);
        node.network = wordOr(at(e, "network"), "tcp");
        Json extras = opt::lurmondExtrasOf(e.object());
        for (auto& [k, v] : extras.items())
            o[k] = v;
        o["security"] = securityOf(e, b).value_or("tls");
        putNonEmpty(o, "sni", textElse({&at(e, "sni"), &at(e, "servername")}).value_or(std::string(address)));
        if (isTrue(at(e, "skip-cert-verify")) || isTrue(at(e, "allowInsecure")))
            o["allowInsecure"] = true;
        putText(o, "fp", fpOf(e));
        writeRealityKeys(o, b);
        for (const char* k : {"pbk", "sid", "spx"})
            if (present(e, k))
                o[k] = at(e, k);
        auto templateId = textElse({&at(e, "template-id"), &at(e, "templateId"), &at(e, "tid")});
        if (!templateId)
            templateId = opt::textOf(at(extras, "templateId"));
        putNonEmpty(o, "templateId", templateId);
        putNonEmpty(o, "templateSource", textElse({&at(e, "template-source"), &at(e, "templateSource")}));
        if (present(e, "ticket"))
            o["ticket"] = at(e, "ticket");
        if (present(e, "cn-reachable"))
            o["cnReachable"] = at(e, "cn-reachable");
        else if (present(e, "cnReachable"))
            o["cnReachable"] = at(e, "cnReachable");
        putAlpn(o, e);
        return node;
    }

    if (type == "vesprin") {
        node.protocol = QStringLiteral("vesprin");
        node.credential = QString();
        node.network = wordOr(at(e, "network"), "tcp");
        return node;
    }

    if (type == "anytls") {
        node.protocol = QStringLiteral("anytls");
        if (auto c = textIn(at(e, "password"), scratch))
            node.credential = qs(*c);
        node.network = wordOr(at(e, "network"), "tcp");
        putText(o, "security", securityOf(e, b));
        o["sni"] = sniOf(e, address);
        writeInsecureFlags(o, e);
        putText(o, "fp", fpOf(e));
        writeRealityKeys(o, b);
        for (const char* k : {"pbk", "sid", "spx"})
            if (present(e, k))
                o[k] = at(e, k);
        const Json& alpn = at(e, "alpn");
        if (alpn.is_array())
            o["alpn"] = joinedItems(alpn);
        return node;
    }

    // A type no builder knows keeps its word; the outbound builder gives it an empty entry.
    node.protocol = ServerNode::protocolWord(type);
    return node;
}

}  // namespace

ServerNode ServerNode::fromClashProxy(ClashEntry& entry)
{
    Members& members = entry.members;
    ServerNode node;
    {
        const Entry e(members);
        Writes o(entry.written, e);
        node = readClashEntry(e, o);
    }
    // The options are the entry with the writes over it: a key the entry has keeps its place, a new one is
    // added at the end in the order first written. A write taken into its place is marked by its emptied
    // key (no key written is empty).
    size_t added = 0;
    for (auto& write : entry.written) {
        const auto same =
            std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == write.first; });
        if (same == members.end()) {
            ++added;
            continue;
        }
        same->second = std::move(write.second);
        write.first.clear();
    }
    Json options = opt::objectWithRoom(members.size() + added);
    auto& object = options.get_ref<Json::object_t&>();
    for (auto& [key, value] : members)
        object.emplace_back(std::move(key), std::move(value));
    for (auto& [key, value] : entry.written)
        if (!key.empty())
            object.emplace_back(std::move(key), std::move(value));
    node.options = std::move(options);
    return node;
}
