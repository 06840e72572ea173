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
QList<ServerNode> parseSubscriptionContent(const QString& text, qsizetype* skipped = nullptr);

// A subscription as the node list takes it: every node read and its outbound entry built (the tag is
// memoised on the node), each entry on its own, so one bad entry costs only itself.
struct ContentReading {
    QList<ServerNode> nodes;
    qsizetype unreadable = 0;   // entries or lines that could not be read
    qsizetype unbuildable = 0;  // nodes read whose outbound entry cannot be built
    qsizetype skipped() const { return unreadable + unbuildable; }
};
// Never throws; meant for a worker thread (a large subscription takes seconds).
ContentReading readNodes(std::string_view text);
ContentReading readNodes(const QString& text);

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

// Nodes of a Clash document's "proxies" list; empty for anything else. Never throws. `skipped`, when
// given, is raised by the number of entries that could not be read (an entry over its budget included).
QList<ServerNode> parseClashProxies(std::string_view text, qsizetype* skipped = nullptr);

}  // namespace subscriptionContent
