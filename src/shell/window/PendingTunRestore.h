#pragma once

#include <optional>

#include <QList>
#include <QString>

#include "foundation/Enums.h"
#include "foundation/Json.h"
#include "subscription/ServerNode.h"

// The request a previous run left before an elevated restart: reconnect this node in TUN mode. The
// record is consumed by its first reader; these are the rules for whether it still applies and which
// node of the current list it means.
class PendingTunRestore {
public:
    static constexpr qint64 kMaxAgeMs = 300'000;

    // The record when it is an object that is neither stale nor of another airport; none otherwise, with
    // the log line that says why in *reason (empty for a text that is not an object).
    static std::optional<Json> accept(const QString& storedText, qint64 nowMs, const QString& currentAirportId,
                                      QString* reason = nullptr);

    // "global" / "rule"; none leaves the route mode.
    static std::optional<RouteMode> routeMode(const Json& record);
    // Trimmed "tun" exactly is TUN, any other non-empty text system proxy; none leaves the mode.
    static std::optional<TunnelMode> tunnelMode(const Json& record);
    // First by address, protocol (any case) and port (any port when the record has none), then by name.
    static std::optional<ServerNode> findNode(const Json& record, const QList<ServerNode>& nodes);
};
