#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <QByteArray>

#include "foundation/Errors.h"
#include "subscription/CompactOutbound.h"
#include "subscription/RoutingRules.h"
#include "subscription/SubscriptionContent.h"

// One input of each subscription fuzz target; the fuzzers call them and subscription_tests replays their
// corpora through them.
namespace subscriptionFuzzing {

// Any text parses without crashing; every node it gives either builds its outbound entry and tag or fails
// with the builder's own named error, and the list kept holds exactly the nodes that build.
inline void subscriptionText(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qsizetype refused = 0;
    const QList<ServerNode> all = subscriptionContent::parseSubscriptionContent(text);
    for (const ServerNode& node : all) {
        try {
            const OutboundWithTag built = compactOutboundWithTag(node);
            if (!built.tag.startsWith("p_") || built.tag.size() != 18)
                std::abort();
        } catch (const AppError&) {
            ++refused;  // a node whose entry cannot be built
        }
    }
    // The list the client keeps: every node with its tag, the refused ones marked and counted (a node that
    // also needs an option its entry cannot carry counts under that reason).
    const subscriptionContent::ContentReading reading = subscriptionContent::readNodes(text);
    if (reading.nodes.size() != all.size() || reading.unbuildable > refused)
        std::abort();
    for (const ServerNode& node : reading.nodes)
        if (!node.outboundTagMemo.get())
            std::abort();
}

// Any bytes either decode to a set that writes back to a blob decoding to the same lists, or fail with
// a named error; nothing reserves memory the input does not hold.
inline void rlrbBlob(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    std::optional<RoutingRules> rules;
    try {
        rules = RoutingRules::fromBinary(bytes);
    } catch (const std::exception&) {
        return;
    }
    std::optional<RoutingRules> again;
    try {
        again = RoutingRules::fromBinary(rules->toBinary());
    } catch (const InvalidArgumentError&) {
        return;  // a stored list the writer refuses (an entry over its length limit) cannot round-trip
    }
    if (again->directDomains() != rules->directDomains() || again->directIps() != rules->directIps()
        || again->blockDomains() != rules->blockDomains() || again->proxyDomains() != rules->proxyDomains()
        || again->version() != rules->version() || again->airportId() != rules->airportId())
        std::abort();
}

}  // namespace subscriptionFuzzing
