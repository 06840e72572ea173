#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "foundation/Json.h"
#include "subscription/ServerNode.h"

// The native core's outbound entry for one node, in its compact key schema, and the stable tag named
// after the entry's content. Keys are written in a fixed order: the tag hashes the compact text, so
// the order and the number kinds are part of the format.
//
// Every builder throws OutboundBuildError (never anything else) when the node's data cannot be turned
// into an entry; callers catch it and fail that node's connect or latency test with its message.

// "p_" and the first 16 hex digits of SHA-256 over the compact text of compactOutboundForNode(node).
// Memoised on the node object; nothing is memoised when the build fails.
QString outboundTagForNode(const ServerNode& node);
// The tag of an entry already built (what outboundTagForNode hashes).
QString outboundTagForEntry(const Json& entry);
// The same tags packed, as node lists hold them.
PackedTag packedOutboundTagForNode(const ServerNode& node);
PackedTag packedOutboundTagForEntry(const Json& entry);
// The node's tag worked out afresh, nothing remembered (for a thread that must not write the node).
PackedTag outboundTagWithoutMemo(const ServerNode& node);

// A fresh entry on every call; an unknown protocol gives {}, and so does a node marked unusable.
Json compactOutboundForNode(const ServerNode& node);

// Judges a node read from a subscription: sets `problem` (an unknown protocol, an entry that cannot be
// built, an option the entry cannot carry) and memoises its tag. A node marked unusable is named by a tag
// over what identifies it (name, address, port, protocol), so that two such nodes stay apart; it has no
// entry. The one place a list's nodes are judged: everything after reads `problem`.
void markUsability(ServerNode& node);
namespace outbound {
// How the engine's refusal of a node without a core entry begins (the debug log's words; the shell shows its
// own text for it).
inline constexpr const char* kNoCoreEntry = "The node has no core entry";
}  // namespace outbound

// The option an unusable node needs that its entry cannot carry ("obfs", "plugin"), for the reason shown;
// empty for any other node.
QString optionNotCarriedOf(const ServerNode& node);

// The entry and its tag from one build, for callers that need both (the tag is memoised as
// outboundTagForNode would, and is taken over the entry before the caller changes it).
struct OutboundWithTag {
    Json entry;
    QString tag;
};
OutboundWithTag compactOutboundWithTag(const ServerNode& node);

Json vmessOutbound(const ServerNode& node);
Json vlessOutbound(const ServerNode& node);
Json trojanOutbound(const ServerNode& node);
Json shadowsocksOutbound(const ServerNode& node);
Json hysteria2Outbound(const ServerNode& node);
Json wireguardOutbound(const ServerNode& node);
Json tuicOutbound(const ServerNode& node);
Json anytlsOutbound(const ServerNode& node);
Json lurmondOutbound(const ServerNode& node);
Json vesprinOutbound(const ServerNode& node);

// The TLS object "ts": absent when nothing would be written.
std::optional<Json> tlsSettingsOf(std::optional<long long> handshakeRace, const std::optional<std::string>& serverName,
                                  bool allowInsecure, const std::optional<std::vector<std::string>>& alpn,
                                  const std::optional<std::string>& fingerprint);

// The lurmond stream object and socket options.
std::optional<Json> lurmondStreamObjectOf(const Json& options);
std::optional<Json> lurmondSockoptOf(const Json& options);

// vesprin TLS material; failures are OutboundBuildError format errors with the fixed texts.
std::string vesprinPublicKeyHex(const Json& tls);
std::optional<std::string> vesprinShortIdHex(const Json& tls);
std::vector<std::string> vesprinTransportPref(const Json& value);
void checkVesprinPublicKey(const std::string& hex);
void checkVesprinShortId(const std::string& hex);
std::string decodeBase64UrlPublicKey(const std::string& text);
