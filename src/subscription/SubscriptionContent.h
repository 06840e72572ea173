#pragma once

#include <array>
#include <string_view>

#include <QList>
#include <QString>

#include "subscription/ServerNode.h"

// The entry point for every subscription text: tells Clash YAML from share links, reads the nodes and
// drops the providers' account-information pseudo-nodes. Pure functions; safe on any worker thread.
namespace subscriptionContent {

// Tested in this order against the lower-cased node name.
inline constexpr std::array<std::string_view, 11> infoNodeWords = {
    "剩余流量", "套餐到期", "期至", "重置", "官网", "traffic", "expire", "reset", "website", "距离下次", "防止失联"};

// YAML when it looks like YAML and gives nodes, share links otherwise; info nodes removed. Never throws.
// `skipped`, when given, is raised by the number of entries or lines that could not be read.
QList<ServerNode> parseSubscriptionContent(std::string_view text, qsizetype* skipped = nullptr);

// What one reading met besides its nodes.
struct ReadCounts {
    qsizetype unreadable = 0;     // entries or link lines that could not be read
    qsizetype unknownScheme = 0;  // link lines of a scheme this client does not read
    bool clashList = false;       // a Clash document's "proxies" list was reached
    bool anyLink = false;         // some line gave a node
};
QList<ServerNode> parseSubscriptionContent(std::string_view text, ReadCounts& counts);

// What became of a subscription's entries, as the user is told once per refresh.
struct ReadingOutcome {
    qsizetype usable = 0;            // nodes that can be connected
    qsizetype unreadable = 0;        // entries or lines that could not be read (left out)
    qsizetype unknownScheme = 0;     // link lines of a scheme this client does not read (left out)
    qsizetype unknownProtocol = 0;   // nodes of a protocol without a core entry (kept, marked)
    qsizetype unbuildable = 0;       // nodes whose core entry cannot be built (kept, marked)
    qsizetype optionNotCarried = 0;  // nodes needing an option their entry cannot carry (kept, marked)
    bool documentUnreadable = false;
    qsizetype skipped() const { return unreadable + unknownScheme + unknownProtocol + unbuildable + optionNotCarried; }
    // Whether there is anything to tell beyond "the servers are there".
    bool worthTelling() const { return documentUnreadable || skipped() > 0; }
};

// A subscription as the node list takes it: every node read, judged (markUsability: the unusable ones
// marked, with their reason) and its tag memoised, each entry on its own, so one bad entry costs only itself.
struct ContentReading {
    QList<ServerNode> nodes;
    qsizetype unreadable = 0;        // entries or lines that could not be read (left out)
    qsizetype unknownScheme = 0;     // link lines of a scheme this client does not read (left out)
    qsizetype unknownProtocol = 0;   // nodes of a protocol without a core entry (kept, marked)
    qsizetype unbuildable = 0;       // nodes whose core entry cannot be built (kept, marked)
    qsizetype optionNotCarried = 0;  // nodes needing an option their entry cannot carry (kept, marked)
    // Text that is no subscription this client can read at all: neither a Clash list nor any link.
    bool documentUnreadable = false;
    qsizetype unusable() const { return unknownProtocol + unbuildable + optionNotCarried; }
    qsizetype skipped() const { return unreadable + unknownScheme + unusable(); }
    qsizetype usable() const { return nodes.size() - unusable(); }
    ReadingOutcome outcome() const
    {
        return {usable(), unreadable, unknownScheme, unknownProtocol, unbuildable, optionNotCarried, documentUnreadable};
    }
};
// Never throws; meant for a worker thread (a large subscription takes seconds). The text is read where it lies
// (the subscription's bytes as they came): nothing of it is copied unless it must be mended.
ContentReading readNodes(std::string_view text);

// True for a node that only shows account information (traffic left, expiry, website...).
bool isInfoNode(const ServerNode& node);

// How far one YAML entry, and all entries together, may unfold through aliases: in nodes and in bytes of
// scalar text. Fixed numbers, so no padding of the document can raise them. A real entry is a few dozen
// nodes and well under a kilobyte; the whole budget is about thirty nodes for each of the largest
// subscription's entries. An entry past its budget is skipped; once the whole budget is spent, every
// further entry is.
inline constexpr size_t kEntryExpansionNodes = 4'096;
inline constexpr size_t kEntryExpansionBytes = 256 * 1024;
inline constexpr size_t kDocumentExpansionNodes = 3'000'000;
inline constexpr size_t kDocumentExpansionBytes = 48 * 1024 * 1024;
// How deeply one entry may nest, through aliases included: a real entry nests four or five levels; an
// anchor that refers to itself would otherwise unfold until the thread's stack ends.
inline constexpr size_t kEntryDepth = 64;
// How deeply the whole document may nest: a real one nests under ten levels. A deeper document is refused
// whole, as a syntax error is; the parser's work for each token grows with the nesting.
inline constexpr size_t kDocumentDepth = 256;

// Nodes of a Clash document's "proxies" list; empty for anything else. Never throws. `skipped`, when
// given, is raised by the number of entries that could not be read (an entry over its budget included).
QList<ServerNode> parseClashProxies(std::string_view text, qsizetype* skipped = nullptr);
// The same, telling whether the document's "proxies" list was reached (an empty one included).
QList<ServerNode> parseClashProxies(std::string_view text, qsizetype* skipped, bool& listSeen);

}  // namespace subscriptionContent
