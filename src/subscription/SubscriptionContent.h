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
QList<ServerNode> parseSubscriptionContent(std::string_view text);
QList<ServerNode> parseSubscriptionContent(const QString& text);

// True for a node that only shows account information (traffic left, expiry, website...).
bool isInfoNode(const ServerNode& node);

// Nodes of a Clash document's "proxies" list; empty for anything else. Never throws.
QList<ServerNode> parseClashProxies(std::string_view text);

}  // namespace subscriptionContent
