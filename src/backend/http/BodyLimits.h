#pragma once

#include <QtGlobal>

// How large a reply the transport is willing to hold in memory: a peer that sends more is refused before it can
// grow the process without bound, and the limit follows from the largest reply there is, a subscription.
namespace bodyLimits {

// The largest subscriptions users carry hold tens of thousands of nodes; this leaves room above them.
inline constexpr qint64 kLargestSubscriptionNodes = 100'000;
// A share link with its transport options written out; realistic lists average about 125 bytes a node.
inline constexpr qint64 kShareLinkBytes = 160;
// The subscription text as served: often the base64 form of the link list (4 characters per 3 bytes).
inline constexpr qint64 kSubscriptionText = kLargestSubscriptionNodes * kShareLinkBytes * 4 / 3;
// The largest reply the transport reads: a subscription inside the encrypted query envelope, which carries its
// payload base64-encoded again, plus room for the envelope's other fields.
inline constexpr qint64 kResponseBody = kSubscriptionText * 4 / 3 + 1'048'576;

}  // namespace bodyLimits
