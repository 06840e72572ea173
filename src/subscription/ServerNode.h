#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QString>

#include "foundation/Json.h"
#include "subscription/NodeOptions.h"
#include "subscription/OptionalText.h"
#include "subscription/OutboundTag.h"

// Why a node offers no connection: a protocol this client has no core entry for, an entry its data cannot
// make, or an option it needs that its entry has no room for (the core would ignore it and the connection
// would fail unexplained). Judged once, when a subscription's nodes are read (markUsability).
enum class NodeProblem : std::uint8_t { none, unknownProtocol, cannotBuild, optionNotCarried };

// One proxy server as every part of the client sees it. A plain record: the readers below build it once
// from a share link or a Clash YAML entry, and only `latencyMs` changes afterwards (the latency test).
// `options` keeps the protocol's parameters with their own kinds (text, integer, real, boolean, list,
// map), because the outbound builders and the tag hash over their entry depend on those kinds.
class ServerNode {
public:
    QString name;
    QString address;
    int port = 0;
    NodeProblem problem = NodeProblem::none;  // in the room beside `port`: no byte more per node
    QString protocol;
    OptionalText credential;
    OptionalText alterId;
    OptionalText network;
    OptionalText security;
    NodeOptions options;
    std::optional<int> latencyMs;

    // Per-object memo for the outbound tag, packed (a list holds one per node). A copied node starts with an
    // empty memo: a copy may differ (another address, adjusted options) and must compute its own tag.
    class TagMemo {
    public:
        TagMemo() = default;
        TagMemo(const TagMemo&) {}
        TagMemo(TagMemo&&) noexcept {}
        TagMemo& operator=(const TagMemo&) { m_tag = {}; return *this; }
        TagMemo& operator=(TagMemo&&) noexcept { m_tag = {}; return *this; }
        std::optional<QString> get() const { return m_tag.isEmpty() ? std::nullopt : std::optional<QString>(m_tag.text()); }
        const PackedTag& packed() const { return m_tag; }
        void set(const QString& tag) const { m_tag = PackedTag::of(tag); }
        void set(PackedTag tag) const { m_tag = tag; }
        void clear() const { m_tag = {}; }

    private:
        mutable PackedTag m_tag;
    };
    TagMemo outboundTagMemo;

    // "name (address:port)", the form log lines use.
    QString toString() const;

    // Fields and options compared, the memo and the latency left out.
    bool sameContentAs(const ServerNode& other) const;

    // Throws GeneralError("Failed to parse link: <inner text>") when the line cannot be read.
    static ServerNode fromLinkVmess(std::string_view line);
    // These never throw: nothing when the line is not of the scheme or cannot be read.
    static std::optional<ServerNode> fromLinkVless(std::string_view line);
    static std::optional<ServerNode> fromLinkTrojan(std::string_view line);
    static std::optional<ServerNode> fromLinkShadowsocks(std::string_view line);
    static std::optional<ServerNode> fromLinkHysteria2(std::string_view line);  // hysteria2:// and hy2://
    static std::optional<ServerNode> fromLinkWireguard(std::string_view line);  // wireguard:// and wg://
    static std::optional<ServerNode> fromLinkTuic(std::string_view line);
    static std::optional<ServerNode> fromLinkAnytls(std::string_view line);
    static std::optional<ServerNode> fromLinkLurmond(std::string_view line);
    // Prints one console line "[ServerNode] fromLinkVesprin: ..." for every link it refuses.
    static std::optional<ServerNode> fromLinkVesprin(std::string_view line);

    // The protocol word as a node holds it: a protocol the client knows shares one text with every node of
    // that protocol (a list holds one per node); any other word gets a text of its own.
    static QString protocolWord(std::string_view word);

    // One entry of a Clash "proxies" list as its members: each key once, in the order written, the values
    // as JSON. A reader keeps one and fills it again for each entry, so its room serves every entry.
    struct ClashEntry {
        std::vector<std::pair<std::string, Json>> members;
        std::vector<std::pair<std::string, Json>> written;  // what the node reader writes over the members
    };
    // Builds a node for every type, a type no builder knows included; values of unexpected kinds read as
    // the defaults. The node's options take the members' keys and values: the entry is left to be refilled.
    static ServerNode fromClashProxy(ClashEntry& entry);
};
