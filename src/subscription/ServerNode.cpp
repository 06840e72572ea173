/*
 * Turns one line of share-link text into a ServerNode: name, address, port, credential, and an
 * options object that keeps the link's remaining settings. The URI-shaped schemes go through
 * readUriLink, which checks the scheme, repairs the text and splits it before a reader fills the
 * node with the small write helpers. The vmess and vesprin links instead carry base64 JSON and are
 * unpacked by their own functions. Text that does not fit gives no node, except that the vmess
 * reader throws a GeneralError. Views into the link live only during a call, so what a node keeps
 * is copied or moved into it.
 */
#include "subscription/ServerNode.h"

#include <climits>

#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "subscription/LinkUri.h"
#include "subscription/OptionReaders.h"
#include "subscription/ShareLinks.h"
#include "subscription/VesprinLink.h"

namespace {

using opt::at;
using opt::firstPresent;
using opt::present;

// The length is passed because a string_view need not end in a NUL. Bytes that are not UTF-8 come
// out as replacement characters.
QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A port read from loose data: a number outside the int range reads as none.
int portFrom(std::optional<long long> value)
{
    // The bounds are tested on the wide value, before the cast narrows it: 4294967739 would
    // otherwise come out as the plausible port 443.
    if (!value || *value < INT_MIN || *value > INT_MAX)
        return 0;
    return static_cast<int>(*value);
}

// The query value under `key` when the query has it (even empty).
void copyWhenPresent(Json& options, const Json& query, const char* key)
{
    // A null value counts as absent, while an empty string is copied, so "flow=" in a link leaves
    // an empty "flow" in the options.
    const Json& v = at(query, key);
    if (!v.is_null())
        options[key] = v;
}

// For values the caller has already looked up, so the key in the link and the key in the options
// may differ: a trojan link's "peer" ends up under "sni".
void writeWhenPresent(Json& options, const char* key, const Json& value)
{
    if (!value.is_null())
        options[key] = value;
}

// Stricter than writeWhenPresent: null, an empty string and any value that is not a string write
// nothing, and whatever the key already held stays.
void writeWhenNotEmpty(Json& options, const char* key, const Json& value)
{
    if (value.is_string() && !value.get_ref<const std::string&>().empty())
        options[key] = value;
}

// A missing or unreadable flag leaves the key out instead of writing false, so the options still
// tell "not said" from "switched off".
void writeFlag(Json& options, const char* key, const Json& value)
{
    if (value.is_null())
        return;
    if (auto b = opt::parseLooseBool(value))
        options[key] = *b;
}

// The link text as valid UTF-8: readers copy pieces of it into JSON texts, which must be valid.
std::string_view validText(std::string_view line, std::string& storage)
{
    // Valid text is returned as it is, without a copy. Otherwise the result points into `storage`,
    // so the caller must keep that string alive as long as the view.
    if (shareLinks::isValidUtf8(line))
        return line;
    // The round trip through QString replaces each bad sequence with U+FFFD, which makes the bytes
    // valid UTF-8 again.
    storage = QString::fromUtf8(line.data(), qsizetype(line.size())).toStdString();
    return storage;
}

// Both helpers get the whole query, not one value, and a key is written only when its helper
// yields something.
void writeRaceAndSockopt(Json& options, const Json& query)
{
    if (auto race = opt::handshakeRaceOf(query))
        options["handshakeRace"] = *race;
    if (auto so = opt::sockoptOf(query))
        options["sockopt"] = std::move(*so);
}

// The transport keys that vless and trojan links share, in their written order after the TLS keys.
void writeTransportKeys(Json& options, const Json& query)
{
    // Several spellings of one setting are gathered under a single options key, here "headerType",
    // so that consumers need to know only that one.
    writeWhenNotEmpty(options, "headerType", firstPresent(query, {"headerType", "header_type", "header"}));
    writeWhenNotEmpty(options, "host", at(query, "host"));
    writeWhenNotEmpty(options, "path", at(query, "path"));
    writeWhenNotEmpty(options, "alpn", at(query, "alpn"));
    writeWhenNotEmpty(options, "serviceName", firstPresent(query, {"serviceName", "service_name"}));
    writeFlag(options, "multiMode", firstPresent(query, {"multiMode", "multi_mode"}));
    writeWhenNotEmpty(options, "mode", at(query, "mode"));
    writeRaceAndSockopt(options, query);
}

// The protocol and network names nearly every node carries, as texts with static data: a list of
// thousands of nodes then holds no copy of them at all.
QString sharedName(std::string_view text)
{
    // The table is built once, on the first call. Returning an entry only shares its static data,
    // because QString is implicitly shared; a name that is not listed, or is written in another
    // case, gets its own copy.
    static const std::pair<std::string_view, QString> names[] = {
        {"tcp", QStringLiteral("tcp")},           {"ws", QStringLiteral("ws")},
        {"grpc", QStringLiteral("grpc")},         {"h2", QStringLiteral("h2")},
        {"udp", QStringLiteral("udp")},           {"xhttp", QStringLiteral("xhttp")},
        {"http", QStringLiteral("http")},         {"vless", QStringLiteral("vless")},
        {"vmess", QStringLiteral("vmess")},       {"vesprin", QStringLiteral("vesprin")},
        {"trojan", QStringLiteral("trojan")},     {"hysteria2", QStringLiteral("hysteria2")},
        {"tuic", QStringLiteral("tuic")},         {"anytls", QStringLiteral("anytls")},
        {"lurmond", QStringLiteral("lurmond")},   {"wireguard", QStringLiteral("wireguard")},
        {"shadowsocks", QStringLiteral("shadowsocks")}, {"auto", QStringLiteral("auto")},
        {"none", QStringLiteral("none")},         {"0", QStringLiteral("0")},
        {"aes-128-gcm", QStringLiteral("aes-128-gcm")}, {"aes-256-gcm", QStringLiteral("aes-256-gcm")},
        {"chacha20-ietf-poly1305", QStringLiteral("chacha20-ietf-poly1305")},
    };
    for (const auto& [name, shared] : names)
        if (name == text)
            return shared;
    return qs(text);
}

// Any string found is used, even an empty one; the fallback applies only when the value found is
// not a string.
QString networkOfQuery(const Json& query, const char* fallback)
{
    const Json& v = firstPresent(query, {"type", "network"});
    return sharedName(v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view(fallback));
}

// The common start of a node for URI links. The port comes in as an argument because each scheme
// settles its own default first, and the protocol word also goes to the name lookup.
ServerNode baseNode(const LinkUri& uri, const char* protocol, int port)
{
    ServerNode node;
    node.name = qs(shareLinks::nameFromFragment(uri.fragment(), protocol));
    node.address = qs(uri.host());
    node.port = port;
    node.protocol = sharedName(protocol);
    return node;
}

// A node of a link that carries its secrets in the user info: the credential, and the options opened
// with each secret under its key, then "server" and "port", the order every such reader writes.
ServerNode userInfoNode(const LinkUri& uri, const char* protocol, int port, const std::string& credential,
                        std::initializer_list<std::pair<const char*, const std::string&>> secrets)
{
    ServerNode node = baseNode(uri, protocol, port);
    node.credential = qs(credential);
    // The readers call edit() again after this function returns and go on writing behind the keys
    // set here.
    Json& o = node.options.edit();
    // Every reader writes at most a few keys more than the link's query holds.
    o.get_ref<Json::object_t&>().reserve(uri.query().size() + secrets.size() + 6);
    // The keys follow the order of the list, and one secret may appear twice: hysteria2 stores the
    // same user text under "password" and "auth".
    for (const auto& [key, value] : secrets)
        o[key] = value;
    o["server"] = uri.host();
    o["port"] = port;
    return node;
}

int portOr(const LinkUri& uri, int fallback)
{
    return uri.port() < 1 ? fallback : uri.port();
}

// The value, or `fallback` when it is absent.
void writeOr(Json& options, const char* key, const Json& value, std::string_view fallback)
{
    // Unlike the other write helpers, this one leaves the key set in every case. Only null takes
    // the fallback; an empty string from the link is kept as the link's own choice.
    options[key] = value.is_null() ? Json(std::string(fallback)) : value;
}

// The TLS and REALITY keys of the links that default to TLS on the link's own host name.
void writeTlsKeys(Json& options, const LinkUri& uri, std::initializer_list<std::string_view> sniKeys,
                  std::initializer_list<std::string_view> fingerprintKeys)
{
    const Json& q = uri.query();
    // With no "security" in the query the node is marked "tls"; a value the link gives, even an
    // empty one, is stored unchanged.
    writeOr(options, "security", at(q, "security"), "tls");
    const Json& sni = firstPresent(q, sniKeys);
    // Null and empty differ here: a missing name falls back to the link's host, but a name given
    // as an empty string writes no "sni" at all.
    writeWhenNotEmpty(options, "sni", sni.is_null() ? Json(uri.host()) : sni);
    writeWhenNotEmpty(options, "alpn", at(q, "alpn"));
    writeWhenNotEmpty(options, "fp", firstPresent(q, fingerprintKeys));
    for (const char* key : {"pbk", "sid", "spx"})
        copyWhenPresent(options, q, key);
    writeFlag(options, "allowInsecure", firstPresent(q, {"insecure", "allowInsecure", "allow_insecure"}));
}

// Percent escapes decoded, or the text as written when an escape or its UTF-8 is bad.
std::string decodedOrWritten(std::string_view text)
{
    // A password with a stray percent sign, such as "50%", is therefore kept as typed rather than
    // losing the whole link.
    return LinkUri::percentDecoded(text, false).value_or(std::string(text));
}

// Cutting at the first colon leaves later ones to the second half: "aes-128-gcm:a:b" gives
// "aes-128-gcm" and "a:b". Both halves are views into `text`, so it must outlive them.
std::optional<std::pair<std::string_view, std::string_view>> splitAtFirstColon(std::string_view text)
{
    const size_t colon = text.find(':');
    // No colon is reported apart from an empty half: ":pw" still splits, into "" and "pw".
    if (colon == std::string_view::npos)
        return std::nullopt;
    return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

bool hasScheme(std::string_view line, std::initializer_list<std::string_view> schemes)
{
    for (std::string_view scheme : schemes)
        if (startsWith(line, scheme))
            return true;
    return false;
}

// Runs `read` over the link split as a URI, after the scheme test and the UTF-8 repair that every
// such reader needs. The LinkUri's views point into the repaired text, which lives only for the call.
template <typename Read>
std::optional<ServerNode> readUriLink(std::string_view line, std::initializer_list<std::string_view> schemes,
                                      Read&& read)
{
    // The scheme is tested first, so a line meant for another reader costs a few prefix
    // comparisons and no UTF-8 scan or parse.
    if (!hasScheme(line, schemes))
        return std::nullopt;
    std::string storage;
    // `line` is replaced before the parse, so the URI and the text handed to `read` refer to the
    // same repaired bytes.
    line = validText(line, storage);
    const auto uri = LinkUri::parse(line);
    if (!uri)
        return std::nullopt;
    // `read` may return a node or an optional node; both convert to the result. The node must hold
    // its own copies, since `storage` goes away on return.
    return read(*uri, line);
}

// Names a JSON value's kind for the refusal message of a vesprin link. Signed and unsigned
// integers share one word, and whatever has no case of its own is called "Map".
const char* kindName(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "Null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "double";
    case Json::value_t::string: return "String";
    case Json::value_t::array: return "List";
    default: return "Map";
    }
}

// Why a vesprin link was refused: to the caller when it asked, else a console line.
void vesprinRefused(QString* refusal, const QString& message)
{
    if (refusal)
        *refusal = message;
    else
        Log::console("ServerNode", QStringLiteral("fromLinkVesprin: ") + message);
}

// Null is handled first, so the optional text is dereferenced only for a value that is really
// there. The quotes let a message tell an empty text from a missing one.
QString quotedOrNull(const Json& value)
{
    if (value.is_null())
        return QStringLiteral("null");
    return "\"" + qs(*opt::textOf(value)) + "\"";
}

}  // namespace

// Gives callers outside this unit the same shared texts that the readers use.
QString ServerNode::protocolWord(std::string_view word) { return sharedName(word); }

QString ServerNode::toString() const
{
    return name + " (" + address + ":" + QString::number(port) + ")";
}

// A field added to ServerNode has to join this chain, or nodes that differ only there compare as
// equal. The options come last, so a difference in a plain field ends the comparison before they
// are looked at.
bool ServerNode::sameContentAs(const ServerNode& other) const
{
    return name == other.name && address == other.address && port == other.port && problem == other.problem
        && protocol == other.protocol
        && credential == other.credential && alterId == other.alterId && network == other.network
        && security == other.security && options == other.options;
}

ServerNode ServerNode::fromLinkVmess(std::string_view line)
{
    // The scheme test sits inside the try as well, so every AppError or standard exception raised
    // in here reaches the caller as a GeneralError with the same "Failed to parse link: " prefix.
    try {
        if (!startsWith(line, "vmess://"))
            throw GeneralError(QStringLiteral("Invalid link format"));
        // Declared ahead of the body and fragment views because they may point into it.
        std::string storage;
        line = validText(line, storage);
        // The base64 body ends where a name fragment begins ("vmess://<body>#name"); blanks around either
        // are no part of it.
        std::string_view body = line.substr(8);
        std::string_view fragment;
        // "#" is in neither base64 alphabet, so the first one can only start the name.
        if (const size_t hash = body.find('#'); hash != std::string_view::npos) {
            fragment = opt::trimmed(body.substr(hash + 1));
            body = body.substr(0, hash);
        }
        const std::string decoded = shareLinks::decodeBase64Url(opt::trimmed(body));
        auto parsed = json::parse(std::string_view(decoded));
        if (!parsed)
            throw FormatError(QStringLiteral("Unexpected character in JSON text"));
        // The root must be an object because its members are taken over below. Depth is checked
        // here too, since those members move into the options with all their nesting.
        if (!parsed->is_object() || !shareLinks::depthWithin(*parsed, shareLinks::kMaxJsonDepth))
            throw GeneralError(QStringLiteral("Invalid JSON format"));
        Json& parsedObject = *parsed;
        // Two names for one document: `j` is for reading, `parsedObject` lets the members be moved
        // out later. Once that has happened the values seen through `j` are spent and must not be
        // read.
        const Json& j = parsedObject;

        ServerNode node;
        // A link without a "ps" name (or with an empty one) may carry its name as the fragment.
        const auto ps = opt::textOf(at(j, "ps"));
        if (ps && !ps->empty())
            node.name = qs(*ps);
        else if (!fragment.empty())
            node.name = qs(shareLinks::nameFromFragment(fragment, "Unknown"));
        else
            node.name = qs(ps.value_or("Unknown"));
        node.address = qs(opt::textOf(at(j, "add")).value_or(""));
        // The port passes through its text form, so 443 and "443" read alike. A missing,
        // unreadable or out-of-range port becomes 0, and the node is still built.
        node.port = portFrom(opt::intOf(Json(opt::textOf(at(j, "port")).value_or("0"))));
        node.protocol = QStringLiteral("vmess");
        if (auto id = opt::textOf(at(j, "id")))
            node.credential = qs(*id);
        if (auto aid = opt::textOf(at(j, "aid")))
            node.alterId = sharedName(*aid);
        // Kept as a local because the service-name rule further down depends on it.
        const std::string network = opt::textOf(at(j, "net")).value_or("tcp");
        node.network = sharedName(network);
        node.security = sharedName(opt::textOf(at(j, "scy")).value_or("auto"));

        // The link's own members first (moved: the parsed document is not needed after), with room for the
        // keys below that it may lack. Each key below is read before anything is written under it, so reading
        // the options gives what the link itself holds.
        Json options = opt::objectWithRoom(j.size() + 6);
        // Members are appended in the order of the parsed object. This loop has to come after
        // every read through `j`.
        for (auto& [key, value] : parsedObject.get_ref<Json::object_t&>())
            options.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
        // This is the same object under a const name, not a snapshot: adding a key to `options`
        // may move its storage. Texts are therefore copied out before a write, and no reference
        // taken through `link` is used after one.
        const Json& link = options;
        if (auto host = shareLinks::commaJoinedText(at(link, "host")))
            options["host"] = std::move(*host);
        const auto path = opt::textOf(at(link, "path"));
        if (path && !path->empty())
            options["path"] = *path;
        auto serviceName = opt::textOf(at(link, "serviceName"));
        if (!serviceName)
            serviceName = opt::textOf(at(link, "service_name"));
        // For grpc the path can stand in for the service name: net "grpc" with path "svc" and no
        // service name stores "svc" under both keys. A service name that is present but empty
        // blocks this, and then none is written here.
        if (!serviceName && network == "grpc")
            serviceName = path;
        if (serviceName && !serviceName->empty())
            options["serviceName"] = std::move(*serviceName);
        writeFlag(options, "multiMode", firstPresent(link, {"multiMode", "multi_mode"}));
        const auto mode = opt::textOf(at(link, "mode"));
        if (mode && !mode->empty())
            options["mode"] = *mode;
        // The link's own "headers" member, when it is a map, is already in the options as it stands; and
        // the text form of "tls" is "tls" only for the text itself, which is there too.
        for (const char* key : {"sni", "fp", "alpn"}) {
            // A text is there as it stands; any other value becomes its text form.
            const Json& value = at(link, key);
            if (value.is_string())
                continue;
            if (auto text = opt::textOf(value))
                options[key] = std::move(*text);
        }
        node.options = std::move(options);
        return node;
    } catch (const AppError& e) {
        // A GeneralError contributes its bare message, giving "Failed to parse link: Invalid link
        // format"; any other AppError contributes its full text form. This handler stands before
        // the one for std::exception because handlers are tried in order.
        const auto* general = dynamic_cast<const GeneralError*>(&e);
        throw GeneralError("Failed to parse link: " + (general ? general->message() : e.toString()));
    } catch (const std::exception& e) {
        throw GeneralError("Failed to parse link: " + QString::fromUtf8(e.what()));
    }
}

std::optional<ServerNode> ServerNode::fromLinkVless(std::string_view line)
{
    return readUriLink(line, {"vless://"}, [](const LinkUri& uri, std::string_view) {
        const Json& q = uri.query();
        const std::string user = uri.userInfo();
        // The port is stored as the URI reports it, with no scheme default put in. The user text
        // serves both as the credential and as "uuid".
        ServerNode node = userInfoNode(uri, "vless", uri.port(), user, {{"uuid", user}});
        node.network = networkOfQuery(q, "tcp");
        Json& o = node.options.edit();
        // These keys are copied even when empty, while the transport texts written below are
        // dropped when empty: "sid=" stays as "", "path=" leaves nothing.
        for (const char* key : {"encryption", "flow", "security", "sni", "fp", "pbk", "sid", "spx"})
            copyWhenPresent(o, q, key);
        writeFlag(o, "allowInsecure", firstPresent(q, {"insecure", "allowInsecure", "allow_insecure"}));
        writeTransportKeys(o, q);
        return node;
    });
}

std::optional<ServerNode> ServerNode::fromLinkTrojan(std::string_view line)
{
    return readUriLink(line, {"trojan://"}, [](const LinkUri& uri, std::string_view) {
        const Json& q = uri.query();
        const std::string user = uri.userInfo();
        // The trojan URL's own default port, as for the other TLS schemes.
        ServerNode node = userInfoNode(uri, "trojan", portOr(uri, 443), user, {{"password", user}});
        node.network = networkOfQuery(q, "tcp");
        Json& o = node.options.edit();
        copyWhenPresent(o, q, "security");
        // When "host" is the only one given, it serves twice: as "sni" here and as "host" through
        // writeTransportKeys.
        writeWhenPresent(o, "sni", firstPresent(q, {"sni", "peer", "host"}));
        for (const char* key : {"fp", "pbk", "sid", "spx"})
            copyWhenPresent(o, q, key);
        writeFlag(o, "allowInsecure", firstPresent(q, {"allowInsecure", "allowinsecure", "insecure"}));
        writeTransportKeys(o, q);
        return node;
    });
}

std::optional<ServerNode> ServerNode::fromLinkShadowsocks(std::string_view line)
{
    // The return type is spelled out because the body returns both std::nullopt and a ServerNode,
    // from which a lambda cannot deduce one type.
    return readUriLink(line, {"ss://"}, [](const LinkUri& uri, std::string_view text) -> std::optional<ServerNode> {
        std::string method;
        std::string password;
        ServerNode node;
        node.protocol = QStringLiteral("shadowsocks");

        // The two forms are told apart by "@": in the legacy form it is hidden inside the base64.
        // That form is read from the text rather than from the parsed host, because standard
        // base64 may contain "/", where a URI's host ends.
        if (uri.rawUserInfo().empty() && !uri.host().empty() && text.find('@') == std::string_view::npos) {
            // Legacy form: the whole "method:password@host:port" is base64, the name follows "#".
            std::string_view payload = text.substr(5);
            std::string_view fragment;
            if (const size_t hash = payload.find('#'); hash != std::string_view::npos) {
                fragment = payload.substr(hash + 1);
                payload = payload.substr(0, hash);
                // Only the part up to a second "#" is the name: "#Home#x" gives "Home".
                if (const size_t second = fragment.find('#'); second != std::string_view::npos)
                    fragment = fragment.substr(0, second);
            }
            payload = opt::trimmed(payload);
            fragment = opt::trimmed(fragment);
            std::string decoded;
            try {
                decoded = shareLinks::decodeBase64Url(payload);
            } catch (const std::exception&) {
                return std::nullopt;
            }
            const size_t atSign = decoded.rfind('@');
            if (atSign == std::string::npos)
                return std::nullopt;
            const std::string_view server = std::string_view(decoded).substr(atSign + 1);
            // The last colon is the one before the port, because an IPv6 address has colons of its
            // own: "[::1]:8388" gives the address "[::1]", brackets included, and port 8388.
            const size_t serverColon = server.rfind(':');
            auto credentials = splitAtFirstColon(std::string_view(decoded).substr(0, atSign));
            if (!credentials || serverColon == std::string_view::npos)
                return std::nullopt;
            // Both halves are views into `decoded`, which ends with this branch, so they are
            // copied into the outer strings.
            method = std::string(credentials->first);
            password = std::string(credentials->second);
            node.address = qs(server.substr(0, serverColon));
            node.port = portFrom(opt::intOf(Json(std::string(server.substr(serverColon + 1)))));
            node.name = qs(shareLinks::nameFromFragment(fragment, "shadowsocks"));
        } else {
            // SIP002: "method:password" written plainly (percent-encoded) or as base64 in the user-info.
            if (auto written = splitAtFirstColon(uri.rawUserInfo())) {
                // Each half is decoded after the split, so an escaped colon cannot move it:
                // "aes-256-gcm:a%3Ab" gives the password "a:b".
                method = decodedOrWritten(written->first);
                password = decodedOrWritten(written->second);
            } else {
                std::string user = uri.userInfo();
                try {
                    // If decoding throws, the assignment never happens and `user` keeps its text,
                    // which is then tried as "method:password". Text without a colon after either
                    // path gives no node.
                    user = shareLinks::decodeBase64Url(user);
                } catch (const std::exception&) {
                    // Not base64: read as written.
                }
                auto decoded = splitAtFirstColon(user);
                if (!decoded)
                    return std::nullopt;
                method = std::string(decoded->first);
                password = std::string(decoded->second);
            }
            node.address = qs(uri.host());
            node.port = uri.port();
            node.name = qs(shareLinks::nameFromFragment(uri.fragment(), "shadowsocks"));
        }
        // The password and the method are each stored twice: as the credential and the security of
        // the node, and in the options under their own names.
        node.credential = qs(password);
        node.security = sharedName(method);
        // Room for the three keys this reader can write: password, method and plugin.
        node.options = opt::objectWithRoom(3);
        Json& options = node.options.edit();
        options["password"] = password;
        options["method"] = method;
        // A plugin is kept only so that the node can say it needs one: the core's entry has no room for it.
        if (const Json& plugin = at(uri.query(), "plugin"); plugin.is_string() && !plugin.get_ref<const std::string&>().empty())
            options["plugin"] = plugin;
        return node;
    });
}

std::optional<ServerNode> ServerNode::fromLinkHysteria2(std::string_view line)
{
    return readUriLink(line, {"hysteria2://", "hy2://"}, [](const LinkUri& uri, std::string_view) {
        const Json& q = uri.query();
        const std::string user = uri.userInfo();
        // A link without a port means the scheme's default, as for tuic and anytls.
        ServerNode node = userInfoNode(uri, "hysteria2", portOr(uri, 443), user, {{"password", user}, {"auth", user}});
        // Fixed rather than read from the query, because hysteria2 runs over QUIC and so over UDP.
        node.network = QStringLiteral("udp");
        Json& o = node.options.edit();
        // The lookup lists "peer" ahead of "sni" here, the reverse of the trojan reader.
        writeWhenPresent(o, "sni", firstPresent(q, {"peer", "sni"}));
        writeFlag(o, "allowInsecure", firstPresent(q, {"insecure", "allowInsecure"}));
        copyWhenPresent(o, q, "obfs");
        copyWhenPresent(o, q, "obfs-password");
        return node;
    });
}

std::optional<ServerNode> ServerNode::fromLinkWireguard(std::string_view line)
{
    return readUriLink(line, {"wireguard://", "wg://"}, [](const LinkUri& uri, std::string_view) {
        const Json& q = uri.query();
        // Keys are base64: read with their "+" as written. Exporters differ in where the private key goes
        // (the user info or the query) and in the spelling of the keys.
        std::string user = uri.userInfo();
        if (user.empty())
            user = uri.queryValueKeepingPlus({"privateKey", "privatekey", "private_key", "secretKey", "secret_key"})
                       .value_or(std::string());
        // Settled once, because the node's port and the "endpoint" text must agree.
        const int port = portOr(uri, 51820);
        // Built on baseNode rather than userInfoNode: these options hold a joined "endpoint"
        // instead of separate "server" and "port" keys.
        ServerNode node = baseNode(uri, "wireguard", port);
        node.credential = qs(user);

        // Nine is the most keys this reader writes, from "privateKey" to "keepAlive".
        Json o = opt::objectWithRoom(9);
        o["privateKey"] = user;
        o["secretKey"] = user;
        const auto publicKey = uri.queryValueKeepingPlus({"publicKey", "public_key", "publickey", "public-key", "peer"});
        // The key is always written, as null when the link names no public key.
        o["publicKey"] = publicKey ? Json(*publicKey) : Json();
        o["endpoint"] = uri.host() + ":" + std::to_string(port);
        // Several interface addresses (IPv4 and IPv6) are written comma-separated: one item each.
        const Json& address = firstPresent(q, {"address", "ip"});
        if (address.is_string() && address.get_ref<const std::string&>().find(',') != std::string::npos) {
            Json items = Json::array();
            opt::forEachCommaPart(address.get_ref<const std::string&>(), [&](std::string_view item) {
                if (!item.empty())
                    items.push_back(std::string(item));
            });
            o["address"] = std::move(items);
        } else {
            writeOr(o, "address", address, "10.0.0.1/32");
        }
        // A missing and an unreadable value both give 1420.
        o["mtu"] = opt::intOf(at(q, "mtu")).value_or(1420);
        const Json& reserved = at(q, "reserved");
        if (reserved.is_string() && !reserved.get_ref<const std::string&>().empty()) {
            // Every part counts, an empty or unreadable one as 0: the positions are the bytes.
            Json list = Json::array();
            // "1,,3" becomes [1, 0, 3]; dropping the empty part would shift the 3 into the second
            // place.
            opt::forEachCommaPart(reserved.get_ref<const std::string&>(), [&](std::string_view item) {
                list.push_back(opt::intOf(Json(std::string(item))).value_or(0));
            });
            o["reserved"] = std::move(list);
        }
        writeWhenPresent(o, "allowedIPs", firstPresent(q, {"allowedIPs", "allowed_ips"}));
        // Without the key nothing is written; with a value that cannot be read as a number, 0 is.
        if (present(q, "keepAlive"))
            o["keepAlive"] = opt::intOf(at(q, "keepAlive")).value_or(0);
        node.options = std::move(o);
        return node;
    });
}

std::optional<ServerNode> ServerNode::fromLinkTuic(std::string_view line)
{
    return readUriLink(line, {"tuic://"}, [](const LinkUri& uri, std::string_view) {
        const Json& q = uri.query();
        // Split before decoding, so an escaped ":" inside the password stays part of it. Some exporters
        // escape the separating colon itself: with no colon as written, the decoded text splits at its first.
        std::string uuid;
        std::string password;
        if (auto written = splitAtFirstColon(uri.rawUserInfo())) {
            uuid = decodedOrWritten(written->first);
            password = decodedOrWritten(written->second);
        } else {
            // Reached when no colon is written plainly: "id%3Apw" decodes to "id:pw", which then
            // splits into "id" and "pw". With no colon after decoding either, all of it is the
            // uuid and the password stays empty.
            uuid = decodedOrWritten(uri.rawUserInfo());
            if (auto decoded = splitAtFirstColon(uuid)) {
                // The password is copied out before `uuid` is cut, because both halves are views
                // into `uuid`.
                password = std::string(decoded->second);
                uuid.resize(decoded->first.size());
            }
        }
        ServerNode node = userInfoNode(uri, "tuic", portOr(uri, 443), uuid, {{"uuid", uuid}, {"password", password}});
        Json& o = node.options.edit();
        // The four settings written with writeOr are always in the options of a tuic node, with
        // the link's value or the default. The two flags after them appear only when the link
        // gives a readable one.
        writeOr(o, "congestion_control", firstPresent(q, {"congestion_control", "congestion_controller", "cc"}), "cubic");
        writeOr(o, "alpn", at(q, "alpn"), "h3");
        writeOr(o, "sni", firstPresent(q, {"sni", "peer"}), uri.host());
        writeOr(o, "udp_relay_mode", firstPresent(q, {"udp_relay_mode", "udp"}), "native");
        writeFlag(o, "allowInsecure", firstPresent(q, {"allow_insecure", "insecure", "allowInsecure"}));
        writeFlag(o, "disable_sni", at(q, "disable_sni"));
        return node;
    });
}

std::optional<ServerNode> ServerNode::fromLinkAnytls(std::string_view line)
{
    return readUriLink(line, {"anytls://"}, [](const LinkUri& uri, std::string_view) {
        const Json& q = uri.query();
        const std::string user = uri.userInfo();
        ServerNode node = userInfoNode(uri, "anytls", portOr(uri, 443), user, {{"password", user}});
        node.network = networkOfQuery(q, "tcp");
        Json& o = node.options.edit();
        writeTlsKeys(o, uri, {"sni", "peer", "host"}, {"fp", "fingerprint"});
        writeRaceAndSockopt(o, q);
        return node;
    });
}

std::optional<ServerNode> ServerNode::fromLinkLurmond(std::string_view line)
{
    return readUriLink(line, {"lurmond://"}, [](const LinkUri& uri, std::string_view) {
        const Json& q = uri.query();
        const std::string user = uri.userInfo();
        ServerNode node = userInfoNode(uri, "lurmond", portOr(uri, 443), user, {{"password", user}});
        node.network = networkOfQuery(q, "tcp");

        // Decoded ahead of the other keys because the template id may have to come from it; the
        // pack itself is stored near the end.
        const std::optional<Json> personaPack =
            shareLinks::tryDecodeJson(firstPresent(q, {"personaPack", "persona-pack", "persona_pack"}));
        // Only an object or an array counts as a pack. A bare number or text that happens to be
        // valid JSON is ignored.
        const bool packUsable = personaPack && personaPack->is_structured();

        Json& o = node.options.edit();
        writeTlsKeys(o, uri, {"sni", "serverName", "servername", "peer", "host"}, {"fp", "client-fingerprint"});
        const Json& templateId = firstPresent(q, {"templateId", "template-id", "tid"});
        // An id written in the link wins. An empty one counts as missing, so the pack is asked
        // next.
        if (templateId.is_string() && !templateId.get_ref<const std::string&>().empty()) {
            o["templateId"] = templateId;
        } else if (packUsable) {
            // templateIdOf is handed an object that carries the pack as a member, so a temporary
            // one is wrapped around it.
            Json holder = Json::object();
            holder["personaPack"] = *personaPack;
            if (auto id = opt::templateIdOf(holder))
                o["templateId"] = std::move(*id);
        }
        writeWhenNotEmpty(o, "templateSource", firstPresent(q, {"templateSource", "template-source"}));
        copyWhenPresent(o, q, "ticket");
        // The decoded value belongs to this statement alone and can be moved. Text that is not
        // JSON, or is a bare scalar, leaves the key out.
        if (auto profile =
                shareLinks::tryDecodeJson(firstPresent(q, {"h2ProfileSpec", "h2_profile_spec", "h2-profile-spec"}));
            profile && profile->is_structured())
            o["h2ProfileSpec"] = std::move(*profile);
        writeFlag(o, "cnReachable", firstPresent(q, {"cnReachable", "cn-reachable"}));
        copyWhenPresent(o, q, "domainType");
        writeWhenNotEmpty(o, "recommendedDomainType",
                          firstPresent(q, {"recommendedDomainType", "recommended-domain-type", "recommended_domain_type"}));
        writeWhenNotEmpty(o, "siteProfile", firstPresent(q, {"siteProfile", "site-profile", "site_profile"}));
        writeWhenNotEmpty(o, "persona", at(q, "persona"));
        writeWhenNotEmpty(o, "keyQueryPath", firstPresent(q, {"keyQueryPath", "key-query-path", "key_query_path"}));
        writeWhenNotEmpty(o, "coverTraffic", firstPresent(q, {"coverTraffic", "cover-traffic", "cover_traffic"}));
        // Narrower than the profile above: an object is dropped as well, since only an array is
        // accepted as a list of routes.
        if (auto routes = shareLinks::tryDecodeJson(firstPresent(q, {"coverRoutes", "cover-routes", "cover_routes"}));
            routes && routes->is_array())
            o["coverRoutes"] = std::move(*routes);
        if (auto paths = shareLinks::parseRuntimePathList(
                firstPresent(q, {"generatedRuntimePaths", "generated-runtime-paths", "generated_runtime_paths"})))
            o["generatedRuntimePaths"] = std::move(*paths);
        writeWhenNotEmpty(o, "personaPackId", firstPresent(q, {"personaPackId", "persona-pack-id", "persona_pack_id"}));
        // Copied, not moved, because `personaPack` is const.
        if (packUsable)
            o["personaPack"] = *personaPack;
        writeRaceAndSockopt(o, q);
        return node;
    });
}

// With no place given for the reason, a refusal is written to the console.
std::optional<ServerNode> ServerNode::fromLinkVesprin(std::string_view line)
{
    return readVesprinLink(line, nullptr);
}

std::optional<ServerNode> readVesprinLink(std::string_view line, QString* refusal)
{
    // Another scheme is not a refusal: `refusal` stays untouched, so a caller can tell "not this
    // kind of link" from "a broken one".
    if (!startsWith(line, "vesprin://"))
        return std::nullopt;
    try {
        std::string storage;
        line = validText(line, storage);
        std::string_view payload = line.substr(10);
        std::string_view fragment;
        if (const size_t hash = payload.find('#'); hash != std::string_view::npos) {
            fragment = opt::trimmed(payload.substr(hash + 1));
            payload = payload.substr(0, hash);
        }
        payload = opt::trimmed(payload);
        if (payload.empty()) {
            vesprinRefused(refusal, QStringLiteral("empty payload"));
            return std::nullopt;
        }
        std::string decoded;
        // This inner try gives a base64 failure its own wording; an exception that is not an
        // AppError goes on to the outer handler.
        try {
            decoded = shareLinks::decodeBase64Url(payload);
        } catch (const AppError& e) {
            vesprinRefused(refusal, QStringLiteral("base64 decode failed: ") + e.toString());
            return std::nullopt;
        }
        auto root = json::parse(std::string_view(decoded));
        if (!root) {
            vesprinRefused(refusal, QStringLiteral("JSON decode failed: FormatException: Unexpected character"));
            return std::nullopt;
        }
        // A root of [1] is reported as "JSON root is List, expected Map".
        if (!root->is_object()) {
            vesprinRefused(refusal, QStringLiteral("JSON root is %1, expected Map").arg(QLatin1String(kindName(*root))));
            return std::nullopt;
        }
        if (!shareLinks::depthWithin(*root, shareLinks::kMaxJsonDepth)) {
            vesprinRefused(refusal, QStringLiteral("JSON decode failed: document nested too deeply"));
            return std::nullopt;
        }
        // Static, so that pointers and references to it stay valid. Missing settings or a missing
        // endpoint then read as empty maps and end in the endpoint refusal below, without a null
        // test at each step.
        static const Json emptyMap = Json::object();
        // The section pointers taken from here on point into `root`, so they are good only while
        // it lives and is not changed.
        const Json* settings = opt::stringKeyedMapOf(at(*root, "settings"));
        if (!settings)
            settings = &emptyMap;
        const Json* endpoint = opt::stringKeyedMapOf(at(*settings, "endpoint"));
        const Json& ep = endpoint ? *endpoint : emptyMap;
        // These two stay null when absent, so their keys are left out of the options instead of
        // being stored as empty maps.
        const Json* tls = opt::stringKeyedMapOf(at(*settings, "tls"));
        const Json* protocolSection = opt::stringKeyedMapOf(at(*settings, "vesprin"));

        std::string address;
        // A domain that is not empty wins over the ip; an empty one counts as missing.
        if (auto domain = opt::textOf(at(ep, "domain")); domain && !domain->empty())
            address = std::move(*domain);
        else
            address = opt::textOf(at(ep, "ip")).value_or("");
        const Json& portValue = at(ep, "port");
        long long port = 0;
        // An integer is taken directly, and anything else by way of its text, so "443" works too.
        // The wide type keeps 65979 as it is for the range test, where 16 bits would wrap it to
        // 443.
        if (portValue.is_number_integer())
            port = portValue.get<long long>();
        else
            port = opt::intOf(Json(opt::textOf(portValue).value_or("0"))).value_or(0);

        // A port outside 1..65535 (negative included) can name no server: refused like a missing one.
        if (address.empty() || port < 1 || port > 65535) {
            // The three texts go into one arg() call, which replaces all the markers at once, so a
            // "%2" inside a domain from the link is not taken for a marker.
            vesprinRefused(refusal, QStringLiteral("missing endpoint.domain/ip or port (got domain=%1, ip=%2, port=%3)")
                               .arg(quotedOrNull(at(ep, "domain")), quotedOrNull(at(ep, "ip")),
                                    QString::number(port)));
            return std::nullopt;
        }

        const std::string tag = opt::textOf(at(*root, "tag")).value_or("");
        ServerNode node;
        // The tag inside the document is preferred to the name after "#".
        node.name = tag.empty() ? qs(shareLinks::nameFromFragment(fragment, "vesprin")) : qs(tag);
        node.address = qs(address);
        // The range test above has already confined the value to 1..65535, so the cast loses
        // nothing.
        node.port = static_cast<int>(port);
        node.protocol = QStringLiteral("vesprin");
        node.credential = QString();
        node.network = QStringLiteral("tcp");
        // Room for the five keys this reader can write: tag, protocol, tls, vesprin and endpoint.
        Json o = opt::objectWithRoom(5);
        if (!tag.empty())
            o["tag"] = tag;
        o["protocol"] = "vesprin";
        // The sections are copied whole because the document they sit in ends with this call.
        if (tls)
            o["tls"] = *tls;
        if (protocolSection)
            o["vesprin"] = *protocolSection;
        // Never the empty map at this point, since an address and a port were found in it.
        o["endpoint"] = ep;
        node.options = std::move(o);
        return node;
    } catch (const std::exception& e) {
        // The last net: a standard exception from any step above becomes a reason and an empty
        // result, so the caller has none to catch.
        vesprinRefused(refusal, QStringLiteral("unhandled error: ") + QString::fromUtf8(e.what()) + "\n");
        return std::nullopt;
    }
}
