/*
 * Builds the short-keyed JSON entry of a ServerNode and derives the node's tag from the SHA-256 of
 * that entry's text. builderFor picks the builder by protocol; the builders read node.options
 * through shared readers, which throw OutboundBuildError on a wrong type, and share the writers
 * for transport, TLS and REALITY. markUsability has to run again after a node changes: it sets
 * node.problem, which decides whether an entry is built at all, and refills the tag memo that
 * later calls trust. Since the tag hashes the text, a key added to an entry changes the tags of
 * the nodes it touches.
 */
#include "subscription/CompactOutbound.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

// The plain digest functions are marked deprecated in OpenSSL 3 but kept by it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "subscription/OptionReaders.h"
#include "subscription/OutboundBuildError.h"

namespace {

using opt::splitCommaTrimmed;

const char* kindName(const Json& v)
{
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "real";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

// A node's address, credential and network are nearly always ASCII: written straight into the text, without
// the UTF-8 byte array toStdString builds first (one allocation and one copy fewer, several times a node).
std::string std8(const QString& s)
{
    std::string out(size_t(s.size()), '\0');
    const QChar* in = s.constData();
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = in[i].unicode();
        // From 0x80 up one UTF-16 unit needs more than one UTF-8 byte (U+00E9 becomes C3 A9), so
        // the half-filled text is dropped and the whole string is converted by Qt.
        if (c >= 0x80)
            return s.toStdString();
        out[size_t(i)] = char(c);
    }
    return out;
}

// An option the builders take as a text: a text, or absent. Anything else is a type error.
std::optional<std::string> textOption(const Json& options, const char* key)
{
    const Json& v = opt::at(options, key);
    if (v.is_null())
        return std::nullopt;
    if (!v.is_string())
        throw OutboundBuildError::typeError(QStringLiteral("option \"%1\" must be a text, got %2")
                                                .arg(QLatin1String(key), QLatin1String(kindName(v))));
    return v.get<std::string>();
}

// An option the builders take as an integer: an integer, or absent.
std::optional<long long> integerOption(const Json& options, const char* key)
{
    const Json& v = opt::at(options, key);
    if (v.is_null())
        return std::nullopt;
    // True for signed and unsigned integers, false for reals: 1420 passes, while 1420.0 or the
    // text "1420" throws.
    if (!v.is_number_integer())
        throw OutboundBuildError::typeError(QStringLiteral("option \"%1\" must be an integer, got %2")
                                                .arg(QLatin1String(key), QLatin1String(kindName(v))));
    return opt::intOf(v);
}

// textOption without the copy, for a value that is only looked at or copied once: the text inside the
// options, or null when absent.
const std::string* textRef(const Json& options, const char* key)
{
    const Json& v = opt::at(options, key);
    if (v.is_null())
        return nullptr;
    if (!v.is_string())
        throw OutboundBuildError::typeError(QStringLiteral("option \"%1\" must be a text, got %2")
                                                .arg(QLatin1String(key), QLatin1String(kindName(v))));
    // Points into the options, so it is valid only while they live and stay unchanged.
    return &v.get_ref<const std::string&>();
}

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }
bool nonEmpty(const std::string* s) { return s && !s->empty(); }

// Takes only the JSON boolean true. The text "true" or the number 1 gives false without an error,
// unlike multiMode, which is read loosely.
bool isTrue(const Json& options, const char* key)
{
    const Json& v = opt::at(options, key);
    return v.is_boolean() && v.get<bool>();
}

Json stringArray(const std::vector<std::string>& items)
{
    Json out = Json::array();
    for (const std::string& s : items)
        out.push_back(s);
    return out;
}

std::string credentialOf(const ServerNode& node) { return node.credential ? std8(*node.credential) : std::string(); }

// Only a missing network becomes "tcp"; an empty one stays empty and then matches no transport in
// putTransport.
std::string networkOf(const ServerNode& node) { return node.network ? std8(*node.network) : std::string("tcp"); }

Json serverEndpoint(const ServerNode& node)
{
    Json e = opt::objectWithRoom(6);
    e["a"] = std8(node.address);
    e["p"] = node.port;
    return e;
}

// Leaves "so" out when the options yield no socket settings or an empty map, so such a node gets
// the same tag as one without them.
void putSockopt(Json& ss, const Json& options)
{
    if (auto so = opt::sockoptOf(options); so && so->is_object() && !so->empty())
        ss["so"] = std::move(*so);
}

// The transport object of vmess, vless and trojan; "tcp" is handed to the protocol's own writer.
template <typename TcpWriter>
void putTransport(Json& ss, const std::string& network, const Json& options, TcpWriter&& tcp)
{
    // All four are read before the network is looked at, so a wrongly typed one fails the node
    // even where its network makes no use of it: a number under "path" also stops a grpc node.
    const std::string* host = textRef(options, "host");
    const std::string* path = textRef(options, "path");
    const std::string* serviceName = textRef(options, "serviceName");
    const std::string* mode = textRef(options, "mode");
    if (network == "ws") {
        Json ws = opt::objectWithRoom(2);
        // ws and xhttp fall back to the path "/", while h2 leaves a missing path out. The host is
        // kept as one text for ws and xhttp but split at commas into a list for h2.
        ws["pa"] = nonEmpty(path) ? *path : std::string("/");
        if (nonEmpty(host)) {
            Json hd = Json::object();
            hd["h"] = *host;
            ws["hd"] = std::move(hd);
        }
        ss["ws"] = std::move(ws);
    } else if (network == "grpc") {
        // The "gr" object is written even when it stays empty. "mm" appears only when multiMode is
        // given, and a value that cannot be read as a flag becomes false.
        Json gr = opt::objectWithRoom(2);
        if (nonEmpty(serviceName))
            gr["svn"] = *serviceName;
        const Json& multiMode = opt::at(options, "multiMode");
        if (!multiMode.is_null())
            // Read loosely: a share link or YAML entry may carry the flag as the text "true" or "1".
            gr["mm"] = opt::parseLooseBool(multiMode).value_or(false);
        ss["gr"] = std::move(gr);
    } else if (network == "h2") {
        Json ht = opt::objectWithRoom(2);
        if (nonEmpty(path))
            ht["pa"] = *path;
        if (nonEmpty(host))
            ht["host"] = stringArray(splitCommaTrimmed(*host));
        ss["ht"] = std::move(ht);
    } else if (network == "xhttp" || network == "splithttp") {
        Json x = opt::objectWithRoom(4);
        x["path"] = nonEmpty(path) ? *path : std::string("/");
        if (nonEmpty(host))
            x["host"] = *host;
        if (const Json* headers = opt::stringKeyedMapOf(opt::at(options, "headers")); headers && !headers->empty())
            x["headers"] = *headers;
        if (nonEmpty(mode))
            x["mode"] = *mode;
        ss["xhttpSettings"] = std::move(x);
    } else if (network == "tcp") {
        // The writer gets the pointers into the options. A network that matches no branch adds no
        // transport object and raises no error; only the caller's "n" names it.
        tcp(ss, host, path);
    }
}

// The REALITY object "rs".
Json realityObject(const Json& options, const std::optional<std::string>& serverName, bool allowInsecure,
                   const std::optional<std::vector<std::string>>& alpn)
{
    // Unlike the TLS object, this one is written even with nothing set: "ais" and "sh" are there
    // in each case. An empty server name is left out, but an empty "fp" is written. The alpn
    // argument is not read from the options here, because the callers differ in how they read it.
    Json rs = opt::objectWithRoom(9);
    if (nonEmpty(serverName))
        rs["sn"] = *serverName;
    if (const auto fp = textOption(options, "fp"))
        rs["fp"] = *fp;
    // Renames three options and copies their values with their JSON type, unchecked: "sid": "ab"
    // becomes "si": "ab", and a number would stay a number.
    for (const auto& [from, to] : {std::pair{"pbk", "pk"}, std::pair{"sid", "si"}, std::pair{"spx", "sx"}}) {
        const Json& v = opt::at(options, from);
        if (!v.is_null())
            rs[to] = v;
    }
    if (const auto race = opt::handshakeRaceOf(options))
        rs["handshakeRace"] = *race;
    rs["ais"] = allowInsecure;
    rs["sh"] = false;
    if (alpn)
        rs["al"] = stringArray(*alpn);
    return rs;
}

// "al" of the REALITY branches of vless and trojan: written whenever "alpn" is given, even empty.
std::optional<std::vector<std::string>> realityAlpnOf(const Json& options)
{
    // textOption takes only a text, so a JSON list under "alpn" is a type error on this path; "h2,
    // http/1.1" becomes two items.
    const auto alpn = textOption(options, "alpn");
    if (!alpn)
        return std::nullopt;
    return splitCommaTrimmed(*alpn);
}

// "tls" with the TLS object from the node's own keys.
void putTls(Json& ss, const Json& options, bool allowInsecure);

// The security of anytls and lurmond: REALITY, none (where the protocol can go without), else TLS.
void putTlsOrReality(Json& ss, const Json& options, const std::string& security, bool noneAllowed)
{
    const bool allowInsecure = isTrue(options, "allowInsecure");
    if (security == "reality") {
        ss["sc"] = "reality";
        ss["rs"] = realityObject(options, textOption(options, "sni"), allowInsecure,
                                 opt::alpnListOf(opt::at(options, "alpn")));
    } else if (noneAllowed && security == "none") {
        ss["sc"] = "none";
    } else {
        // Anything else ends here, including an unknown word and, for anytls, "none".
        putTls(ss, options, allowInsecure);
    }
}

// Both spellings of "skip the certificate check": the YAML one and the share-link one.
bool skipsCertificateCheck(const Json& options)
{
    return isTrue(options, "skip-cert-verify") || isTrue(options, "allowInsecure");
}

// The server list under `key` holding the one server.
Json serversObject(const char* key, Json server)
{
    Json s = Json::object();
    s[key] = Json::array({std::move(server)});
    return s;
}

// The vmess and vless server: endpoint and its one user.
Json vnextObject(const ServerNode& node, Json user)
{
    Json server = serverEndpoint(node);
    server["us"] = Json::array({std::move(user)});
    return serversObject("vn", std::move(server));
}

// A plain-TCP stream's header object.
void putTcpHeader(Json& stream, Json header)
{
    Json tc = opt::objectWithRoom(1);
    tc["hdr"] = std::move(header);
    stream["tc"] = std::move(tc);
}

// Shadowsocks, wireguard and vesprin pass no stream, and their entries then have no "ss" key at
// all.
Json entryObject(const char* code, Json settings, std::optional<Json> stream = std::nullopt)
{
    Json entry = opt::objectWithRoom(3);
    entry["c"] = code;
    entry["s"] = std::move(settings);
    if (stream)
        entry["ss"] = std::move(*stream);
    return entry;
}

}  // namespace

std::optional<Json> tlsSettingsOf(std::optional<long long> handshakeRace, const std::optional<std::string>& serverName,
                                  bool allowInsecure, const std::optional<std::vector<std::string>>& alpn,
                                  const std::optional<std::string>& fingerprint)
{
    // Nothing to say means no object, and the callers then write no "ts". allowInsecure counts
    // only when true, but an optional holding an empty text counts as given: an "sni" of "" still
    // yields "sn": "".
    if (!handshakeRace && !serverName && !alpn && !fingerprint && !allowInsecure)
        return std::nullopt;
    Json ts = opt::objectWithRoom(5);
    if (serverName)
        ts["sn"] = *serverName;
    if (allowInsecure)
        ts["ais"] = true;
    if (alpn)
        ts["al"] = stringArray(*alpn);
    if (fingerprint)
        ts["fp"] = *fingerprint;
    if (handshakeRace)
        ts["handshakeRace"] = *handshakeRace;
    return ts;
}

namespace {

void putTls(Json& ss, const Json& options, bool allowInsecure)
{
    ss["sc"] = "tls";
    if (auto ts = tlsSettingsOf(opt::handshakeRaceOf(options), textOption(options, "sni"), allowInsecure,
                                opt::alpnListOf(opt::at(options, "alpn")), textOption(options, "fp")))
        ss["ts"] = std::move(*ts);
}

}  // namespace

Json vmessOutbound(const ServerNode& node)
{
    const Json& o = node.options;
    Json user = opt::objectWithRoom(3);
    user["i"] = credentialOf(node);
    // ok stays false when there is no alterId and is set by toInt otherwise: "64" gives 64, "64x"
    // or nothing gives 0.
    bool ok = false;
    const int alterId = node.alterId ? node.alterId->toInt(&ok, 10) : 0;
    user["ai"] = ok ? alterId : 0;
    user["sc"] = node.security ? std8(*node.security) : std::string("auto");

    Json ss = opt::objectWithRoom(6);
    const std::string network = networkOf(node);
    ss["n"] = network;
    putTransport(ss, network, o, [](Json&, const auto&, const auto&) {});
    // Only the text "tls" turns TLS on here; a boolean true does so for vless but not for vmess.
    // The false argument means that "ais" is not written.
    const Json& tls = opt::at(o, "tls");
    if (tls.is_string() && tls.get<std::string>() == "tls")
        putTls(ss, o, false);
    putSockopt(ss, o);
    return entryObject("a1", vnextObject(node, std::move(user)), std::move(ss));
}

Json vlessOutbound(const ServerNode& node)
{
    const Json& o = node.options;
    Json user = opt::objectWithRoom(3);
    user["i"] = credentialOf(node);
    const Json& encryption = opt::at(o, "encryption");
    user["en"] = encryption.is_null() ? Json("none") : encryption;
    if (const Json& flow = opt::at(o, "flow"); !flow.is_null())
        user["fl"] = flow;

    Json ss = opt::objectWithRoom(6);
    const std::string network = networkOf(node);
    ss["n"] = network;
    // Each plain TCP node of this protocol gets a header object: "http" with the request lists, or
    // "none" for a missing or different headerType. A host of "a, b" becomes a list of two, and
    // without host and path "rq" stays as an empty map.
    putTransport(ss, network, o, [&](Json& stream, const auto& host, const auto& path) {
        const auto headerType = textOption(o, "headerType");
        Json hdr = opt::objectWithRoom(2);
        if (headerType && *headerType == "http") {
            hdr["tp"] = "http";
            Json rq = opt::objectWithRoom(2);
            if (nonEmpty(host)) {
                Json hd = Json::object();
                hd["h"] = stringArray(splitCommaTrimmed(*host));
                rq["hd"] = std::move(hd);
            }
            if (nonEmpty(path))
                rq["pa"] = stringArray(splitCommaTrimmed(*path));
            hdr["rq"] = std::move(rq);
        } else {
            hdr["tp"] = "none";
        }
        putTcpHeader(stream, std::move(hdr));
    });

    const auto security = textOption(o, "security");
    const Json& tls = opt::at(o, "tls");
    // REALITY is tested first and so wins over the "tls" option. Any of three spellings then means
    // TLS; with none of them the entry has no "sc" key.
    if (security && *security == "reality") {
        auto sni = textOption(o, "sni");
        // An empty sni falls back to the host, which is taken whole and not split at commas.
        // realityObject drops the name if that is empty too.
        const auto serverName = nonEmpty(sni) ? sni : textOption(o, "host");
        ss["sc"] = "reality";
        ss["rs"] = realityObject(o, serverName, isTrue(o, "allowInsecure"), realityAlpnOf(o));
    } else if ((tls.is_boolean() && tls.get<bool>()) || (tls.is_string() && tls.get<std::string>() == "tls") ||
               (security && *security == "tls")) {
        putTls(ss, o, false);
    }
    putSockopt(ss, o);
    return entryObject("a2", vnextObject(node, std::move(user)), std::move(ss));
}

Json trojanOutbound(const ServerNode& node)
{
    const Json& o = node.options;
    Json server = serverEndpoint(node);
    server["pw"] = credentialOf(node);

    // This protocol has no branch without encryption: any value other than "reality" leads to TLS,
    // "none" included.
    const std::string security = textOption(o, "security").value_or("tls");
    std::string serverName;
    // The name is the first of: a non-empty sni, the first item of the host list, the node's
    // address. A host of "a, b" gives a; one that splits into nothing gives the address.
    if (const auto sni = textOption(o, "sni"); nonEmpty(sni)) {
        serverName = *sni;
    } else if (const auto host = textOption(o, "host"); host) {
        const auto hosts = splitCommaTrimmed(*host);
        serverName = hosts.empty() ? std8(node.address) : hosts.front();
    } else {
        serverName = std8(node.address);
    }
    const bool allowInsecure = skipsCertificateCheck(o);

    Json ss = opt::objectWithRoom(6);
    const std::string network = networkOf(node);
    ss["n"] = network;
    ss["sc"] = security == "reality" ? "reality" : "tls";
    putTransport(ss, network, o, [&](Json& stream, const auto&, const auto&) {
        // The header type is copied as given, and without one no "tc" object is written, where
        // vless would write "none".
        if (const auto headerType = textOption(o, "headerType")) {
            Json hdr = Json::object();
            hdr["tp"] = *headerType;
            putTcpHeader(stream, std::move(hdr));
        }
    });
    if (security == "reality") {
        ss["rs"] = realityObject(o, serverName, allowInsecure, realityAlpnOf(o));
    } else {
        // The dereference holds because serverName is handed over as a set optional, even when
        // empty, so tlsSettingsOf cannot answer nullopt. Passing an optional that may be unset
        // would break this.
        ss["ts"] = *tlsSettingsOf(opt::handshakeRaceOf(o), serverName, allowInsecure,
                                  opt::alpnListOf(opt::at(o, "alpn")), textOption(o, "fp"));
    }
    putSockopt(ss, o);
    return entryObject("a3", serversObject("sv", std::move(server)), std::move(ss));
}

// The node's security field carries the cipher here, and the method is written twice, in the
// server and beside the server list. There is no stream part, so network and socket options do not
// reach the entry.
Json shadowsocksOutbound(const ServerNode& node)
{
    const std::string method = node.security ? std8(*node.security) : std::string("aes-128-gcm");
    Json server = serverEndpoint(node);
    server["pw"] = credentialOf(node);
    server["m"] = method;
    server["ut"] = true;
    Json s = Json::object();
    s["m"] = method;
    s["sv"] = Json::array({std::move(server)});
    return entryObject("a4", std::move(s));
}

Json hysteria2Outbound(const ServerNode& node)
{
    const Json& o = node.options;
    // The first option that is present wins, even when empty: an empty "password" hides both
    // "auth" and the credential.
    std::string password;
    if (auto p = textOption(o, "password"))
        password = *p;
    else if (auto a = textOption(o, "auth"))
        password = *a;
    else
        password = credentialOf(node);
    const bool allowInsecure = skipsCertificateCheck(o);

    Json s = opt::objectWithRoom(3);
    s["v"] = 2;
    s["a"] = std8(node.address);
    s["p"] = node.port;

    Json hy = opt::objectWithRoom(6);
    hy["v"] = 2;
    hy["au"] = password;
    hy["cg"] = textOption(o, "congestion").value_or("bbr");
    if (const auto up = textOption(o, "up"); nonEmpty(up))
        hy["up"] = *up;
    if (const auto down = textOption(o, "down"); nonEmpty(down))
        hy["down"] = *down;
    Json ss = opt::objectWithRoom(6);
    ss["n"] = "hysteria";
    ss["sc"] = "tls";
    ss["hy"] = std::move(hy);
    // The two nullopt arguments keep alpn and fingerprint out of the entry, even when the options
    // name them.
    if (auto ts = tlsSettingsOf(opt::handshakeRaceOf(o), textOption(o, "sni"), allowInsecure, std::nullopt,
                                std::nullopt))
        ss["ts"] = std::move(*ts);
    putSockopt(ss, o);
    return entryObject("a5", std::move(s), std::move(ss));
}

Json wireguardOutbound(const ServerNode& node)
{
    const Json& o = node.options;
    // The option wins over the credential, which is used further down only when neither spelling
    // is present.
    const Json& secret = opt::firstPresent(o, {"secretKey", "privateKey"});
    const Json& publicKey = opt::at(o, "publicKey");

    Json addresses = Json::array();
    // A text is kept whole as one item, commas included. In a list each item is turned into a
    // text, and one that cannot be becomes the word null. Any other kind, or none, gets the
    // default.
    const Json& address = opt::at(o, "address");
    if (address.is_string()) {
        addresses.push_back(address);
    } else if (address.is_array()) {
        for (const Json& item : address)
            addresses.push_back(opt::textOf(item).value_or(std::string("null")));
    } else {
        addresses.push_back("10.0.0.1/32");
    }
    const long long mtu = integerOption(o, "mtu").value_or(1420);
    const long long keepAlive = integerOption(o, "keepAlive").value_or(0);
    const auto allowedIps = opt::alpnListOf(opt::at(o, "allowedIPs"));

    Json peer = opt::objectWithRoom(4);
    peer["ep"] = std8(node.address) + ":" + std::to_string(node.port);
    peer["pk"] = publicKey.is_null() ? Json("") : publicKey;
    // Zero and below mean no keep-alive, and the key is left out.
    if (keepAlive > 0)
        peer["ka"] = keepAlive;
    if (allowedIps && !allowedIps->empty())
        peer["aip"] = stringArray(*allowedIps);

    Json s = opt::objectWithRoom(5);
    s["sk"] = secret.is_null() ? Json(credentialOf(node)) : secret;
    s["a"] = std::move(addresses);
    s["pr"] = Json::array({peer});
    s["mt"] = mtu;
    // Taken only as a list; any other form is dropped without an error.
    if (const Json& reserved = opt::at(o, "reserved"); reserved.is_array())
        s["rv"] = reserved;
    return entryObject("a6", std::move(s));
}

Json tuicOutbound(const ServerNode& node)
{
    const Json& o = node.options;
    const Json& uuid = opt::at(o, "uuid");
    const Json& password = opt::at(o, "password");
    const Json& congestion = opt::at(o, "congestion_control");
    const Json& udpMode = opt::at(o, "udp_relay_mode");
    // Only a missing sni falls back to the address; an empty one is kept as an empty name.
    const std::string serverName = textOption(o, "sni").value_or(std8(node.address));
    // alpn must be a text here and defaults to the single item h3; the list is written in each
    // case.
    const auto alpn = splitCommaTrimmed(textOption(o, "alpn").value_or("h3"));

    Json server = serverEndpoint(node);
    server["ui"] = uuid.is_null() ? Json(credentialOf(node)) : uuid;
    server["pw"] = password.is_null() ? Json("") : password;
    server["cc"] = congestion.is_null() ? Json("cubic") : congestion;
    server["ur"] = udpMode.is_null() ? Json("native") : udpMode;

    Json ts = opt::objectWithRoom(5);
    ts["sn"] = serverName;
    ts["al"] = stringArray(alpn);
    if (isTrue(o, "allowInsecure"))
        ts["ais"] = true;
    if (const auto race = opt::handshakeRaceOf(o))
        ts["handshakeRace"] = *race;
    // No "n" is written: the node's network plays no part for this protocol.
    Json ss = opt::objectWithRoom(6);
    ss["sc"] = "tls";
    ss["ts"] = std::move(ts);
    putSockopt(ss, o);
    return entryObject("a7", serversObject("sv", std::move(server)), std::move(ss));
}

Json anytlsOutbound(const ServerNode& node)
{
    const Json& o = node.options;
    const std::string security = textOption(o, "security").value_or("tls");

    Json server = serverEndpoint(node);
    server["pw"] = credentialOf(node);

    Json ss = opt::objectWithRoom(6);
    // The network is only named: putTransport is not called, so host and path options are not
    // carried into the entry.
    ss["n"] = networkOf(node);
    putTlsOrReality(ss, o, security, false);
    putSockopt(ss, o);
    return entryObject("anytls", serversObject("sv", std::move(server)), std::move(ss));
}

std::optional<Json> lurmondSockoptOf(const Json& options)
{
    auto so = opt::sockoptOf(options);
    if (!so || !so->is_object())
        return std::nullopt;
    // The six keys are erased from the copy sockoptOf returned, so the node's options stay whole.
    // When nothing is left the answer is nullopt, and the entry gets no "so".
    for (const char* key : {"bindAddr", "fragment", "interface", "tcpCongestion", "tcpFastOpen", "tcpKeepAliveInterval"})
        so->erase(key);
    if (so->empty())
        return std::nullopt;
    return so;
}

std::optional<Json> lurmondStreamObjectOf(const Json& options)
{
    const Json* o = opt::stringKeyedMapOf(options);
    if (!o)
        return std::nullopt;
    const Json* sub = opt::lurmondSubMapOf(*o);
    // The extras are laid over a copy, so the node's options stay as they are. On a shared key the
    // extra wins: a map with x = 1 and extras with x = 2 and templateId give x = 2 alone.
    // templateId is skipped because lurmondOutbound writes it into the settings itself.
    Json out = sub ? opt::jsonDeepCopy(*sub) : Json::object();
    if (!out.is_object())
        out = Json::object();
    const Json extras = opt::lurmondExtrasOf(*o);
    for (auto it = extras.begin(); it != extras.end(); ++it)
        if (it.key() != "templateId")
            out[it.key()] = it.value();
    if (out.empty())
        return std::nullopt;
    return out;
}

Json lurmondOutbound(const ServerNode& node)
{
    const Json& o = node.options;
    const std::string security = textOption(o, "security").value_or("tls");
    const Json& h2Profile = opt::firstPresent(o, {"h2ProfileSpec", "h2_profile_spec", "h2-profile-spec"});

    Json s = opt::objectWithRoom(6);
    s["address"] = std8(node.address);
    s["port"] = node.port;
    s["password"] = credentialOf(node);
    if (const auto sni = textOption(o, "sni"))
        s["serverName"] = *sni;
    if (const auto templateId = opt::templateIdOf(o))
        s["templateId"] = *templateId;
    if (const Json& ticket = opt::at(o, "ticket"); !ticket.is_null())
        s["ticket"] = ticket;
    if (h2Profile.is_object() || h2Profile.is_array())
        s["h2ProfileSpec"] = h2Profile;

    Json ss = opt::objectWithRoom(6);
    // Fixed to tcp, whatever the node names. The true argument below lets "none" stand for this
    // protocol.
    ss["n"] = "tcp";
    putTlsOrReality(ss, o, security, true);
    if (auto so = lurmondSockoptOf(o))
        ss["so"] = std::move(*so);
    if (auto stream = lurmondStreamObjectOf(o))
        ss["lurmond"] = std::move(*stream);
    return entryObject("lurmond", std::move(s), std::move(ss));
}

// ---- vesprin ----

namespace {

OutboundBuildError vesprinError(const QString& text) { return OutboundBuildError::formatError("vesprin outbound: " + text); }

bool allHex(const std::string& s, bool lowerOnly)
{
    for (char c : s) {
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'f';
        const bool upper = c >= 'A' && c <= 'F';
        if (!(digit || lower || (!lowerOnly && upper)))
            return false;
    }
    return true;
}

std::string lowered(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// A value of another type counts as missing here, where textOption would throw.
std::optional<std::string> nonEmptyText(const Json& map, const char* key)
{
    const Json& v = opt::at(map, key);
    if (v.is_string() && !v.get<std::string>().empty())
        return v.get<std::string>();
    return std::nullopt;
}

}  // namespace

// Expects lowercase, so callers with hex from the options lower it first; "AB" would be refused.
// 64 digits are 32 bytes.
void checkVesprinPublicKey(const std::string& hex)
{
    if (hex.size() != 64)
        throw vesprinError(QStringLiteral("tls.publicKey must be 64 hex chars, got %1").arg(hex.size()));
    if (!allHex(hex, true))
        throw vesprinError("tls.publicKey must be lowercase hex (0-9, a-f)");
}

// At most 16 digits, that is 8 bytes. allHex accepts an empty text, hence the separate test.
void checkVesprinShortId(const std::string& hex)
{
    if (hex.size() > 16)
        throw vesprinError(QStringLiteral("tls.shortId must be ≤ 16 hex chars, got %1").arg(hex.size()));
    if (hex.empty() || !allHex(hex, true))
        throw vesprinError("tls.shortId must be lowercase hex (0-9, a-f)");
}

// Takes base64url with or without padding and answers lowercase hex. The two url characters are
// mapped back to the plain alphabet, then "=" fills up to a multiple of four: 43 characters become
// 44 and decode to 32 bytes, 64 hex digits.
std::string decodeBase64UrlPublicKey(const std::string& text)
{
    QByteArray b64 = QByteArray::fromStdString(text);
    b64.replace('-', '+').replace('_', '/');
    while (b64.size() % 4 != 0)
        b64.append('=');
    // Without this flag Qt would skip characters outside the alphabet and return a shorter or
    // different key.
    const auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw vesprinError("tls.publicKey base64url decode failed: Invalid base64 input");
    return decoded.decoded.toHex().toStdString();
}

std::string vesprinPublicKeyHex(const Json& tls)
{
    // The hex form wins when it is a non-empty text. If it is malformed the check throws; there is
    // no falling back to publicKey.
    if (const auto hex = nonEmptyText(tls, "_vesprin_public_key_hex")) {
        const std::string key = lowered(*hex);
        checkVesprinPublicKey(key);
        return key;
    }
    const auto key = nonEmptyText(tls, "publicKey");
    if (!key)
        throw vesprinError("tls.publicKey missing — middleware must emit either publicKey (base64url) or "
                           "_vesprin_public_key_hex (64 lowercase hex)");
    std::string hex = decodeBase64UrlPublicKey(*key);
    checkVesprinPublicKey(hex);
    return hex;
}

std::optional<std::string> vesprinShortIdHex(const Json& tls)
{
    if (const auto hex = nonEmptyText(tls, "_vesprin_short_id_hex")) {
        const std::string id = lowered(*hex);
        checkVesprinShortId(id);
        return id;
    }
    // Missing, null or empty means no short id, which is allowed, unlike a missing public key.
    const Json& v = opt::at(tls, "shortId");
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty()))
        return std::nullopt;
    if (!v.is_string())
        throw vesprinError(QStringLiteral("tls.shortId must be a string, got %1").arg(QLatin1String(kindName(v))));
    const std::string text = v.get<std::string>();
    // A text that could be read both ways is taken as hex: "AbCd" gives "abcd" and is not decoded.
    // Longer or other texts are decoded, and 11 base64url characters yield 8 bytes, the 16 digits
    // allowed at most.
    if (text.size() <= 16 && allHex(text, false))
        return lowered(text);
    std::string hex = decodeBase64UrlPublicKey(text);
    checkVesprinShortId(hex);
    return hex;
}

// A missing and an empty list mean the same, udp before tcp. The given order and duplicates are
// kept, and the words themselves are not checked.
std::vector<std::string> vesprinTransportPref(const Json& value)
{
    if (value.is_null())
        return {"udp", "tcp"};
    if (!value.is_array())
        throw vesprinError(
            QStringLiteral("transport_pref must be a JSON array, got %1").arg(QLatin1String(kindName(value))));
    if (value.empty())
        return {"udp", "tcp"};
    std::vector<std::string> out;
    for (const Json& item : value)
        out.push_back(opt::textOf(item).value_or(std::string("null")));
    return out;
}

Json vesprinOutbound(const ServerNode& node)
{
    const Json& o = node.options;
    // The references below may bind to this map, so it has to outlive them. A group that is
    // missing or no map reads as empty, which for tls ends in the missing public key error.
    static const Json emptyMap = Json::object();
    const Json* tlsMap = opt::stringKeyedMapOf(opt::at(o, "tls"));
    const Json* vesprinMap = opt::stringKeyedMapOf(opt::at(o, "vesprin"));
    const Json* endpointMap = opt::stringKeyedMapOf(opt::at(o, "endpoint"));
    const Json& t = tlsMap ? *tlsMap : emptyMap;
    const Json& v = vesprinMap ? *vesprinMap : emptyMap;
    const Json& e = endpointMap ? *endpointMap : emptyMap;

    // Only a null or missing endpoint ip falls back to the node's own "ip" option; an empty one
    // stays empty and no ip is written.
    std::string serverIp = opt::textOf(opt::at(e, "ip")).value_or("");
    if (opt::at(e, "ip").is_null())
        serverIp = opt::textOf(opt::at(o, "ip")).value_or("");
    const Json& endpointDomain = opt::at(e, "domain");
    const std::string domain = endpointDomain.is_null() ? std8(node.address) : *opt::textOf(endpointDomain);
    const Json& endpointPort = opt::at(e, "port");
    // A port that is no integer, such as the text "443", is passed over for the node's port.
    const Json port = endpointPort.is_number_integer() ? endpointPort : Json(node.port);

    const std::string publicKey = vesprinPublicKeyHex(t);
    const auto shortId = vesprinShortIdHex(t);
    const auto transportPref = vesprinTransportPref(opt::at(v, "transport_pref"));

    Json endpoint = opt::objectWithRoom(3);
    if (!serverIp.empty())
        endpoint["ip"] = serverIp;
    // A node addressed by its IP has the same text in both places; it is then written once, as the
    // ip.
    if (!domain.empty() && domain != serverIp)
        endpoint["domain"] = domain;
    endpoint["port"] = port;

    Json tls = opt::objectWithRoom(10);
    if (const Json& sni = opt::at(t, "sni"); !sni.is_null())
        tls["sni"] = sni;
    // Lists are taken only as lists, and the two numbers below only when intOf can read them;
    // other forms are left out without an error.
    for (const char* key : {"alpn_tcp", "alpn_udp"})
        if (const Json& list = opt::at(t, key); list.is_array())
            tls[key] = list;
    tls["publicKey"] = publicKey;
    if (shortId)
        tls["shortId"] = *shortId;
    for (const char* key : {"fingerprint", "spiderX"})
        if (const Json& value = opt::at(t, key); !value.is_null())
            tls[key] = value;
    for (const char* key : {"handshakeRace", "poolSize"})
        if (const auto n = opt::intOf(opt::at(t, key)))
            tls[key] = *n;
    // Copied even when null, unlike its neighbours. The contains test is needed because operator[]
    // on a const map must not be given a missing key.
    if (t.contains("h2InitialWindowSize"))
        tls["h2InitialWindowSize"] = t["h2InitialWindowSize"];

    Json vesprin = opt::objectWithRoom(10);
    vesprin["transport_pref"] = stringArray(transportPref);
    if (const Json& zeroRtt = opt::at(v, "0rtt_enabled"); zeroRtt.is_boolean())
        vesprin["0rtt_enabled"] = zeroRtt;
    for (const char* key : {"session_path", "key_handle", "master_key_hex"})
        if (const Json& value = opt::at(v, key); !value.is_null())
            vesprin[key] = value;
    if (const auto epoch = opt::intOf(opt::at(v, "key_epoch")))
        vesprin["key_epoch"] = *epoch;
    if (const Json& userId = opt::at(v, "user_id_hex"); !userId.is_null())
        vesprin["user_id_hex"] = userId;
    if (const auto window = opt::intOf(opt::at(v, "session_resume_window_secs")))
        vesprin["session_resume_window_secs"] = *window;

    Json s = opt::objectWithRoom(3);
    s["endpoint"] = std::move(endpoint);
    s["tls"] = std::move(tls);
    s["vesprin"] = std::move(vesprin);
    return entryObject("vesprin", std::move(s));
}

// ---- dispatch and tag ----

namespace {
using Builder = Json (*)(const ServerNode&);
Builder builderFor(const QString& protocol);
}  // namespace

QString optionNotCarriedOf(const ServerNode& node)
{
    // hysteria2's obfuscation and a shadowsocks plugin change what goes over the wire; the compact entries
    // have no key for either, so the core would speak to the server without them.
    const auto named = [&](const char* key) {
        // Null, blank text and false mean the option is not in use; anything else names it, a zero
        // or an empty map included.
        const Json& v = opt::at(node.options, key);
        if (v.is_null() || (v.is_string() && opt::trimmed(v.get_ref<const std::string&>()).empty()))
            return false;
        return !(v.is_boolean() && !v.get<bool>());
    };
    if (node.protocol == QLatin1String("hysteria2") && named("obfs"))
        return QStringLiteral("obfs");
    if (node.protocol == QLatin1String("shadowsocks") && named("plugin"))
        return QStringLiteral("plugin");
    return QString();
}

void markUsability(ServerNode& node)
{
    // Both are reset before the build: an old problem would make compactOutboundForNode answer an
    // empty map, and an old memo would be returned without building.
    node.problem = NodeProblem::none;
    node.outboundTagMemo.clear();
    if (!builderFor(node.protocol))
        node.problem = NodeProblem::unknownProtocol;
    else if (!optionNotCarriedOf(node).isEmpty())
        node.problem = NodeProblem::optionNotCarried;
    else {
        try {
            // Taking the tag builds the whole entry, so this is the test of the node and fills the
            // memo in one go. On a throw the memo is still empty, as it is set after the build.
            packedOutboundTagForNode(node);
            return;
        } catch (const std::exception&) {
            node.problem = NodeProblem::cannotBuild;
        }
    }
    packedOutboundTagForNode(node);
}

namespace {
// Names are compared exactly, case included. An unknown one gives nullptr, which markUsability
// turns into unknownProtocol and compactOutboundForNode into an empty map.
Builder builderFor(const QString& protocol)
{
    static const std::pair<const char*, Builder> builders[] = {
        {"vmess", vmessOutbound},         {"trojan", trojanOutbound},       {"vless", vlessOutbound},
        {"shadowsocks", shadowsocksOutbound}, {"hysteria2", hysteria2Outbound}, {"wireguard", wireguardOutbound},
        {"tuic", tuicOutbound},           {"anytls", anytlsOutbound},       {"lurmond", lurmondOutbound},
        {"vesprin", vesprinOutbound},
    };
    for (const auto& [name, build] : builders)
        if (protocol == QLatin1String(name))
            return build;
    return nullptr;
}
}  // namespace

Json compactOutboundForNode(const ServerNode& node)
{
    const Builder build = builderFor(node.protocol);
    if (!build || node.problem != NodeProblem::none)
        return Json::object();
    try {
        return build(node);
    } catch (const OutboundBuildError&) {
        // Passed on unchanged, so the builder's message keeps its wording; the clause below adds
        // the protocol name.
        throw;
    } catch (const std::exception& e) {
        // A value shape no reader anticipated: still this node's failure, never the process's.
        throw OutboundBuildError::typeError(QStringLiteral("%1 outbound: %2").arg(node.protocol, e.what()));
    }
}

namespace {

// SHA-256 through the library's plain digest functions. They hash with the same machine code as the
// provider-based EVP calls, without a lookup per call, and without the provider tables the first EVP
// call builds (about 2 MiB of a process that never needs them otherwise).
void sha256(std::string_view text, unsigned char* digest)
{
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, text.data(), text.size());
    SHA256_Final(digest, &context);
}

using Serializer = nlohmann::detail::serializer<Json>;

// Text in which json::toStd escapes nothing: printable ASCII without quote or backslash. Every other text
// (control characters, non-ASCII, bytes that are no UTF-8) goes through the library's own escaping.
bool plainAscii(const std::string& text)
{
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// The compact text json::toStd writes, byte for byte (the tag hashes it): the common values (maps, lists,
// plain ASCII texts, integers, booleans, null) written here, the rest by the library's serializer into the
// same text. The library's writer decodes every byte of every text through its UTF-8 state machine,
// which costs more than building the entry.
class CompactWriter {
public:
    // `text` keeps its size between calls (only the first `length()` bytes are this entry's), so that
    // writing needs no growth and no fill once the buffer is as large as the largest entry.
    CompactWriter(std::string& text, Serializer& library) : m_text(text), m_library(library) {}

    size_t length() const { return m_used; }

    // Calls itself for nested values. A case that has written its value returns; one that breaks
    // out of the switch leaves the value to the library.
    void write(const Json& value)
    {
        switch (value.type()) {
        case Json::value_t::object: {
            put('{');
            bool first = true;
            // The members come in the map's own iteration order, and the tag depends on it.
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first)
                    put(',');
                first = false;
                if (plainAscii(key))
                    putQuoted(key);
                else
                    byLibrary(Json(key));
                put(':');
                write(member);
            }
            put('}');
            return;
        }
        case Json::value_t::array: {
            put('[');
            bool first = true;
            for (const Json& item : value.get_ref<const Json::array_t&>()) {
                if (!first)
                    put(',');
                first = false;
                write(item);
            }
            put(']');
            return;
        }
        case Json::value_t::string: {
            const std::string& text = value.get_ref<const std::string&>();
            if (!plainAscii(text))
                break;
            putQuoted(text);
            return;
        }
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            // The longest 64-bit values, such as -9223372036854775808, take 20 characters, and
            // to_chars adds no terminator.
            char digits[24];
            // Unsigned values are handled apart because those above 9223372036854775807 do not fit
            // a long long.
            const auto [end, ec] = value.is_number_unsigned()
                ? std::to_chars(digits, digits + sizeof digits, value.get<unsigned long long>())
                : std::to_chars(digits, digits + sizeof digits, value.get<long long>());
            if (ec != std::errc())
                break;
            put(digits, size_t(end - digits));
            return;
        }
        case Json::value_t::boolean:
            if (value.get<bool>())
                put("true", 4);
            else
                put("false", 5);
            return;
        case Json::value_t::null:
            put("null", 4);
            return;
        default:
            break;  // reals, binary and discarded values: the library's own forms
        }
        byLibrary(value);
    }

private:
    // Claims n bytes and returns where they start. The pointer holds only until the next call,
    // since growing may move the text.
    char* room(size_t n)
    {
        if (m_used + n > m_text.size()) [[unlikely]]
            grow(m_used + n);
        char* at = m_text.data() + m_used;
        m_used += n;
        return at;
    }
    // At least doubles, with 256 bytes to spare from a small start: an empty text that needs 1
    // byte gets 257, one of 300 that needs 310 gets 600.
    [[gnu::noinline]] void grow(size_t needed) { m_text.resize(std::max(m_text.size() * 2, needed + 256)); }
    void put(char c) { *room(1) = c; }
    void put(const char* s, size_t n) { std::memcpy(room(n), s, n); }
    // Copies without escaping, so the text must have passed plainAscii.
    void putQuoted(const std::string& s)
    {
        char* at = room(s.size() + 2);
        at[0] = '"';
        std::memcpy(at + 1, s.data(), s.size());
        at[s.size() + 1] = '"';
    }
    // The library appends to the text: it is cut to what is written first.
    void byLibrary(const Json& value)
    {
        // Otherwise the library's text would land behind the remains of a longer, earlier entry.
        // Afterwards the size is exactly what is written.
        m_text.resize(m_used);
        m_library.dump(value, false, false, 0);
        m_used = m_text.size();
    }

    std::string& m_text;
    Serializer& m_library;
    size_t m_used = 0;
};

}  // namespace

PackedTag packedOutboundTagForEntry(const Json& entry)
{
    // Written into a buffer this thread keeps: a fresh string grows through five or six reallocations on
    // the way to an entry's few hundred bytes. The library's writer appends to the same buffer.
    thread_local std::string text;
    // Made once per thread and bound to the text above, which has to be declared first. With
    // replace, bytes that are no valid UTF-8 become the replacement character and do not throw.
    thread_local Serializer library(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                    Json::error_handler_t::replace);
    CompactWriter writer(text, library);
    writer.write(entry);
    // The buffer can be longer than the entry; hashing all of it would mix in old bytes and give
    // the same entry different tags.
    const std::string_view written(text.data(), writer.length());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    sha256(written, digest);
    std::uint64_t bits = 0;
    // Packs the first eight digest bytes, highest first: a digest that begins 12 34 in hex gives a
    // number that begins 0x1234.
    for (int i = 0; i < 8; ++i)
        bits = bits << 8 | digest[i];
    return PackedTag::ofBits(bits);
}

QString outboundTagForEntry(const Json& entry) { return packedOutboundTagForEntry(entry).text(); }

// A usable node's entry does not hold its name, so renaming keeps the tag, and two nodes with
// equal entries share one. For an unusable node the name and the problem are part of the hash.
// Throws when a node marked none cannot be built.
PackedTag outboundTagWithoutMemo(const ServerNode& node)
{
    if (node.problem == NodeProblem::none)
        return packedOutboundTagForEntry(compactOutboundForNode(node));
    // No entry to name it by: what identifies it, so that every copy gets the same tag and two unusable
    // nodes stay apart.
    Json identity = opt::objectWithRoom(5);
    identity["unusable"] = int(node.problem);
    identity["n"] = node.name.toStdString();
    identity["a"] = node.address.toStdString();
    identity["p"] = node.port;
    identity["c"] = node.protocol.toStdString();
    return packedOutboundTagForEntry(identity);
}

PackedTag packedOutboundTagForNode(const ServerNode& node)
{
    // The memo is trusted without a look at the node, so a change to the node must be followed by
    // markUsability.
    if (const PackedTag& memo = node.outboundTagMemo.packed(); !memo.isEmpty())
        return memo;
    const PackedTag tag = outboundTagWithoutMemo(node);
    node.outboundTagMemo.set(tag);
    return tag;
}

QString outboundTagForNode(const ServerNode& node) { return packedOutboundTagForNode(node).text(); }

OutboundWithTag compactOutboundWithTag(const ServerNode& node)
{
    OutboundWithTag out{compactOutboundForNode(node), QString()};
    PackedTag tag = node.outboundTagMemo.packed();
    if (tag.isEmpty()) {
        // An unusable node's entry is the empty map; hashing that would give all such nodes one
        // tag, so the identity is hashed instead. For a usable node the entry just built is
        // hashed, which saves a second build.
        tag = node.problem != NodeProblem::none ? outboundTagWithoutMemo(node) : packedOutboundTagForEntry(out.entry);
        node.outboundTagMemo.set(tag);
    }
    out.tag = tag.text();
    return out;
}
