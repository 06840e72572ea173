/*
 * Decides whether a stored reconnect request still applies and translates its fields into modes
 * and a node. accept comes first: it parses the text and checks age and airport, and the record it
 * returns is what the other three functions read. Nothing is kept between calls, and a missing or
 * unusable field reads as empty or none.
 */
#include "shell/window/PendingTunRestore.h"

namespace {

QString textAt(const Json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        return QString();
    return json::qstr(it->get<std::string>());
}

// An integer, or a text holding one; none otherwise.
std::optional<qint64> integerAt(const Json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    // " 443 " gives 443; "443a" fails the conversion and counts as no value.
    if (it->is_string()) {
        bool ok = false;
        const qint64 v = json::qstr(it->get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return v;
    }
    return std::nullopt;
}

} // namespace

std::optional<Json> PendingTunRestore::accept(const QString& storedText, qint64 nowMs, const QString& currentAirportId,
                                              QString* reason)
{
    auto why = [reason](QString text) {
        if (reason)
            *reason = std::move(text);
    };
    // Clears the caller's text first, so the silent returns below cannot leave an older reason
    // standing.
    why(QString());
    if (storedText.isEmpty())
        return std::nullopt;
    QString problem;
    std::optional<Json> parsed = json::parse(storedText, &problem);
    if (!parsed) {
        why(QStringLiteral("[RustCore] Failed to parse pending TUN reconnect request: ") + problem);
        return std::nullopt;
    }
    const Json record = std::move(*parsed);
    if (!record.is_object())
        return std::nullopt;
    // A record without a readable createdAt is not checked for age. An age of exactly 300000 ms
    // still passes, 300001 is refused.
    if (const auto created = integerAt(record, "createdAt"); created && nowMs - *created > kMaxAgeMs) {
        why(QStringLiteral("[RustCore] Ignoring stale pending TUN reconnect request older than 5 minutes"));
        return std::nullopt;
    }
    const QString airport = textAt(record, "airportId").trimmed();
    // A record that names no airport fits any current one.
    if (!airport.isEmpty() && airport != currentAirportId) {
        why(QStringLiteral("[RustCore] Ignoring pending TUN reconnect for different airport: ") + airport);
        return std::nullopt;
    }
    return record;
}

std::optional<RouteMode> PendingTunRestore::routeMode(const Json& record)
{
    const QString mode = textAt(record, "routeMode");
    if (mode == QLatin1String("global"))
        return RouteMode::global;
    // Compared untrimmed and case-sensitively, so "Rule" or " rule" yields none.
    if (mode == QLatin1String("rule"))
        return RouteMode::rule;
    return std::nullopt;
}

std::optional<TunnelMode> PendingTunRestore::tunnelMode(const Json& record)
{
    const QString mode = textAt(record, "tunnelMode").trimmed();
    if (mode.isEmpty())
        return std::nullopt;
    return mode == QLatin1String("tun") ? TunnelMode::tun : TunnelMode::systemProxy;
}

std::optional<ServerNode> PendingTunRestore::findNode(const Json& record, const QList<ServerNode>& nodes)
{
    const QString address = textAt(record, "address");
    const QString protocol = textAt(record, "protocol");
    const std::optional<qint64> port = integerAt(record, "port");
    for (const ServerNode& n : nodes) {
        // The first match in list order wins. With port 443 in the record, a node at the same
        // address on 8443 is passed over here and can only be found by name below.
        if (n.address == address && n.protocol.compare(protocol, Qt::CaseInsensitive) == 0 && (!port || n.port == *port))
            return n;
    }
    // Reached only when no node matched by address, so a server that moved but kept its name is
    // still found.
    const QString name = textAt(record, "name");
    for (const ServerNode& n : nodes) {
        if (n.name == name)
            return n;
    }
    return std::nullopt;
}
