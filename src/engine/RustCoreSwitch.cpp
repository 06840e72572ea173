// The in-place node switch: moves a running session to another node by handing the core a new outbound
// and making it the active one; the ports, the system proxy or TUN device and the counters stay.
#include "engine/RustCore.h"

#include <QElapsedTimer>

#include "engine/OzmCore.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SettingsService.h"
#include "subscription/CompactOutbound.h"
#include "subscription/ProxyConfig.h"

namespace {

constexpr const char* kTag = "RustCore";

void log(const QString& message) { Log::info(kTag, message); }

QString modeName(TunnelMode mode) { return mode == TunnelMode::tun ? "tun" : "system_proxy"; }
QString routeName(RouteMode mode) { return mode == RouteMode::global ? "global" : "rule"; }

// An option that is present and not null wins over the typed field, even when it is an empty
// string. A value that is no string comes back as its JSON text, so the number 8 gives "8" and
// true gives "true".
QString optionText(const Json& options, const char* key, const std::optional<QString>& field)
{
    if (options.is_object() && options.contains(key) && !options[key].is_null()) {
        const Json& v = options[key];
        return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
    }
    return field.value_or(QString());
}

// The node's tag, or none when its outbound cannot be built.
std::optional<QString> tagOf(const ServerNode& node)
{
    try {
        return outboundTagForNode(node);
    } catch (const std::exception&) {
        // Without a tag the node can't count as the same one, so switchNodeInPlace goes on to its
        // own build, which logs the reason and refuses.
        return std::nullopt;
    }
}

}  // namespace

bool RustCore::isRealityNode(const ServerNode& node)
{
    return optionText(node.options, "security", node.security).toLower() == QLatin1String("reality");
}

// Test order decides the bucket: Reality comes before the protocol names, so a vless node with
// Reality gives 150-250ms, while plain vless gives 80-150ms.
QString RustCore::expectedLatencyBucket(const ServerNode& node)
{
    const QString p = node.protocol.toLower();
    if (isRealityNode(node))
        return QStringLiteral("150-250ms");
    if (p == "wireguard" || p == "wg")
        return QStringLiteral("20-50ms");
    if (p == "vless" || p == "trojan")
        return QStringLiteral("80-150ms");
    if (p == "shadowsocks" || p == "ss" || p.startsWith("ss"))
        return QStringLiteral("200-300ms");
    if (p == "hysteria2" || p == "hy2" || p.startsWith("hy"))
        return QStringLiteral("100-200ms");
    return QStringLiteral("unknown");
}

// Takes the first outbound built for the node and throws when there is none; switchNodeInPlace
// calls it inside a try block and turns the error into a refusal.
QString RustCore::buildEgressSet(const ServerNode& node, const QString& tag)
{
    const Json outbounds = ProxyConfig::buildEgressSet(node);
    if (!outbounds.is_array() || outbounds.empty())
        throw StateError(QStringLiteral("the node has no outbound entry"));
    Json entry = outbounds.at(0);
    // The tag replaces any "t" already in the entry, so the outbound handed over by swapOutbound
    // carries the very tag that setActiveOutbound asks for next.
    entry["t"] = json::utf8(tag);
    return json::toText(entry);
}

// True means the node is active, or was already; false tells the caller that a full restart is
// needed. Each false return comes before m_lastNode and m_activeOutboundTag are written, so after
// a refusal they still describe the previous node.
QCoro::Task<bool> RustCore::switchNodeInPlace(ServerNode node)
{
    if (!m_binding->hasInPlaceSwap())
        co_return false;

    // A stored mode other than tun counts as systemProxy, which keeps the comparison below between
    // two values.
    const TunnelMode requested = SettingsService::instance().tunnelMode() == TunnelMode::tun ? TunnelMode::tun
                                                                                              : TunnelMode::systemProxy;
    if (requested != m_tunnelMode) {
        log(QString::fromUtf8("In-place switch refused: tunnelMode %1 → %2 requires full restart")
                .arg(modeName(m_tunnelMode), modeName(requested)));
        co_return false;
    }
    // The running core keeps the routing it was started with; a new route mode needs a fresh start, or
    // the screen would show one routing while the traffic follows the other.
    if (m_routeMode != m_sessionRouteMode) {
        log(QString::fromUtf8("In-place switch refused: routeMode %1 → %2 requires full restart")
                .arg(routeName(m_sessionRouteMode), routeName(m_routeMode)));
        co_return false;
    }
    // The same node only when the outbound is the same: a changed password or transport must be applied.
    if (m_lastNode) {
        const std::optional<QString> previous = tagOf(*m_lastNode);
        const std::optional<QString> next = tagOf(node);
        // Both tags must exist: two nodes that can't be built are not taken as equal. A match
        // returns true without touching the core and without a broadcast.
        if (previous && next && *previous == *next) {
            log(QStringLiteral("In-place switch: same node, no-op"));
            co_return true;
        }
    }

    QString tag;
    QString egress;
    // Tag and JSON are both ready before the first core call, so a build error leaves the running
    // outbound alone.
    try {
        tag = outboundTagForNode(node);
        egress = buildEgressSet(node, tag);
    } catch (const std::exception& e) {
        log(QString::fromUtf8("In-place switch: failed to build outbound JSON: %1 — falling back to full restart")
                .arg(errorText(e)));
        co_return false;
    }

    QElapsedTimer watch;
    watch.start();
    // Zero means success. Activating by tag is tried first, and when it works no outbound has to
    // be handed over: the log then shows set-fast-path with swap_ms=0. Any other code leads to the
    // swap followed by a second activation.
    int code = m_binding->setActiveOutbound(tag);
    const qint64 setMs = watch.elapsed();
    qint64 swapMs = 0;
    QString path = QStringLiteral("set-fast-path");
    if (code != 0) {
        path = QStringLiteral("swap+set");
        watch.restart();
        code = m_binding->swapOutbound(egress);
        swapMs = watch.elapsed();
        if (code != 0) {
            const QString detail = m_binding->lastError().value_or(QString());
            log(QString::fromUtf8("In-place switch: swapOutbound failed (code=%1, swap_ms=%2, core_error=%3) — falling "
                                  "back to full restart").arg(code).arg(swapMs).arg(detail));
            co_return false;
        }
        watch.restart();
        code = m_binding->setActiveOutbound(tag);
        const qint64 secondSetMs = watch.elapsed();
        if (code != 0) {
            const QString detail = m_binding->lastError().value_or(QString());
            log(QString::fromUtf8("In-place switch: setActiveOutbound after swap failed (code=%1, set_ms=%2, "
                                  "core_error=%3) — falling back to full restart").arg(code).arg(secondSetMs).arg(detail));
            co_return false;
        }
    }

    Log::info("InPlaceSwap", QStringLiteral("node=%1 protocol=%2 reality=%3 path=%4 swap_ms=%5 set_ms=%6 total_ms=%7 "
                                            "expected_bucket=%8")
                                 .arg(node.name, node.protocol, QString(isRealityNode(node) ? "true" : "false"), path)
                                 .arg(swapMs).arg(setMs).arg(swapMs + setMs).arg(expectedLatencyBucket(node)));

    // Kept before the member is overwritten, since the hard cutover below needs the tag of the
    // outbound being left.
    const QString previousTag = m_activeOutboundTag;
    m_lastNode = node;
    m_activeOutboundTag = tag;
    emit connectionBroadcast(true);

    // Sessions are cut only once the new outbound is active. Equal tags are excluded, because the
    // call would then abort sessions on the outbound just selected.
    if (SettingsService::instance().hardCutoverOnSwitch() && m_binding->hasSessionTermination() && previousTag != tag) {
        const int k = m_binding->terminateOutboundSessions(previousTag);
        // A negative result is a failure code, zero or more is the number of aborted sessions. A
        // failure is only logged, and the switch still returns true.
        if (k < 0) {
            const QString detail = m_binding->lastError().value_or(QStringLiteral("(none)"));
            Log::info("InPlaceSwap", QStringLiteral("Hard-cutover terminate FAILED on tag \"%1\" (code=%2, core_error=%3); "
                                                    "switch already complete, in-flight streams will close on natural "
                                                    "timeout instead of immediate abort").arg(previousTag).arg(k).arg(detail));
        } else {
            Log::info("InPlaceSwap",
                      QStringLiteral("Hard-cutover aborted %1 session(s) on previous tag \"%2\"").arg(k).arg(previousTag));
        }
    }

    // Comes last, when m_lastNode and the active tag already name the new node, and is reached
    // whether or not the hard cutover ran or worked.
    scheduleBypassReconcile(QStringLiteral("in-place-switch"));
    co_return true;
}
