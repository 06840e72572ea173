// The desktop TUN session: the node's host resolved ahead of the core, the elevation check with the
// elevated relaunch and its pending-reconnect record, the bypass list that keeps the client's own
// control traffic outside the tunnel, and the start itself (asynchronous with polling where the core
// offers it, blocking with a time-out otherwise).
#include "engine/RustCore.h"

#include <memory>
#include <stdexcept>

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QCoreApplication>
#include <QUrl>

#include <QCoroSignal>
#include <QCoroTimer>

#include "foundation/AwaitLatch.h"
#include "foundation/SignalWait.h"
#include "backend/provider/AirportService.h"
#include "backend/provider/ApiDomainManager.h"
#include "foundation/BoundedWait.h"
#include "backend/provider/MiddlewareManager.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "engine/CommandRunner.h"
#include "engine/CoreStateError.h"
#include "foundation/InstanceLock.h"
#include "engine/OzmCore.h"
#include "engine/ProcessExit.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/PreferenceWrites.h"
#include "foundation/PreferencesStore.h"

namespace {

constexpr const char* kTag = "RustCore";
// Prints True or False for the current Windows user's administrator role; isProcessElevated trims
// and lowercases that output before comparing it.
constexpr const char* kElevationProbeScript =
    "[Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent() | ForEach-Object { "
    "$_.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator) }";

void log(const QString& message) { Log::info(kTag, message); }

QString nodeTarget(const ServerNode& node)
{
    return QStringLiteral("%1://%2:%3").arg(node.protocol, node.address).arg(node.port);
}

// Accepts IPv4 and IPv6 text. A host name fails to parse and so counts as something to look up.
bool isIpLiteral(const QString& host)
{
    QHostAddress address;
    return address.setAddress(host);
}

// Keeps the order of first arrival. resolveNodeForTun depends on it when it picks the first
// suitable address of a lookup.
void appendUnique(QStringList& list, const QStringList& more)
{
    for (const QString& item : more)
        if (!list.contains(item))
            list << item;
}

// A missing key, a null and options that are no object all give an empty string. Callers that must
// tell absent from empty test contains() first.
QString optionText(const Json& options, const char* key)
{
    if (!options.is_object() || !options.contains(key) || options[key].is_null())
        return {};
    const Json& v = options[key];
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

// A value of spaces alone is blank too, so resolveNodeForTun fills it in as if it were absent.
bool optionBlank(const Json& options, const char* key) { return optionText(options, key).trimmed().isEmpty(); }

// Output of a Windows tool: the system's own encoding, or UTF-8 with broken bytes replaced.
QString decodeToolOutput(const QByteArray& bytes) { return QString::fromLocal8Bit(bytes); }

QString bracketed(const QStringList& list) { return "[" + list.join(", ") + "]"; }

// Throws on a time-out and on a resolver error alike, and returns the addresses without duplicates
// in the resolver's order.
QCoro::Task<QStringList> systemLookup(QString host)
{
    struct Pending {
        AwaitLatch done;
        QHostInfo info;
    };
    // Owned by both the coroutine and the callback. After a time-out the coroutine is gone while
    // the lookup may still be running, and a late answer must find this memory alive.
    auto pending = std::make_shared<Pending>();
    QHostInfo::lookupHost(host, &pending->done, [pending](const QHostInfo& info) {
        // The answer is stored before the latch is set, because the waiting coroutine reads it as
        // soon as it resumes.
        pending->info = info;
        pending->done.set();
    });
    // A latch already set skips the wait: its signal has been emitted and would not come a second
    // time.
    if (!pending->done.isSet())
        co_await signalWithin(&pending->done, &AwaitLatch::fired, Timing::scaled(RustCore::kHostLookupLimit));
    if (!pending->done.isSet())
        throw std::runtime_error("lookup timed out after 3s");
    if (pending->info.error() != QHostInfo::NoError)
        throw std::runtime_error(pending->info.errorString().toStdString());
    QStringList out;
    for (const QHostAddress& a : pending->info.addresses()) {
        const QString text = a.toString();
        if (!out.contains(text))
            out << text;
    }
    co_return out;
}

}  // namespace

// A lookup function set in m_hostLookup replaces the system resolver for the node's host and the
// control-plane hosts alike. Errors pass through to the caller.
QCoro::Task<QStringList> RustCore::lookupHost(QString host)
{
    if (m_hostLookup)
        co_return co_await m_hostLookup(host);
    co_return co_await systemLookup(host);
}

QString RustCore::executablePath() const
{
    return m_executablePath.isEmpty() ? QCoreApplication::applicationFilePath() : m_executablePath;
}

// A failed lookup becomes an empty list, never an exception of the lookup, so callers test for
// emptiness. A literal address skips the lookup and is rewritten in Qt's own notation, which lets
// differently spelled forms of one address compare equal in the bypass list.
QCoro::Task<QStringList> RustCore::resolveNodeIps(ServerNode node)
{
    const QString host = node.address.trimmed();
    QStringList out;
    if (isIpLiteral(host)) {
        out << QHostAddress(host).toString();
        co_return out;
    }
    try {
        const QStringList found = co_await lookupHost(host);
        appendUnique(out, found);
    } catch (const std::exception& e) {
        log(QStringLiteral("Failed to resolve TUN bypass IPs for %1: %2").arg(host, errorText(e)));
        out.clear();
    }
    co_return out;
}

// An entry with a scheme gives the host of its URL. A bare entry such as host/path has no host in
// QUrl's eyes, so the text before the first slash is used, here "host". Blank entries give an
// empty string, which addHost drops.
QString RustCore::controlPlaneHost(const QString& entry)
{
    const QString text = entry.trimmed();
    if (text.isEmpty())
        return {};
    const QUrl url(text, QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty())
        return url.host();
    const qsizetype slash = text.indexOf('/');
    return slash < 0 ? text : text.left(slash);
}

// Gathers hosts from the built-in API URLs and the two managers, removes duplicates by name, then
// resolves them and removes duplicates by address. A name that fails is logged and left out; the
// others still make it into the list.
QCoro::Task<QStringList> RustCore::collectBypassIps()
{
    QStringList hosts;
    auto addHost = [&hosts](const QString& entry) {
        const QString host = controlPlaneHost(entry);
        if (!host.isEmpty() && !hosts.contains(host))
            hosts << host;
    };
    for (const QString& url : builtInApiBaseUrls())
        addHost(url);
    // Each manager has its own try block, so an error in one loses neither the built-in hosts nor
    // what the other contributes.
    try {
        const auto nodes = MiddlewareManager::instance().nodes();
        for (const auto& node : nodes)
            addHost(node->url);
        if (!nodes.isEmpty())
            log(QStringLiteral("MiddlewareManager contributed %1 node(s) to bypass list").arg(nodes.size()));
    } catch (const std::exception& e) {
        log("MiddlewareManager.nodes not available for bypass enum: " + errorText(e));
    }
    try {
        const auto nodes = ApiDomainManager::instance().nodes();
        for (const auto& node : nodes)
            addHost(node->domain);
        if (!nodes.isEmpty())
            log(QStringLiteral("ApiDomainManager contributed %1 node(s) to bypass list").arg(nodes.size()));
    } catch (const std::exception& e) {
        log("ApiDomainManager.nodes not available for bypass enum: " + errorText(e));
    }
    QStringList out;
    if (hosts.isEmpty())
        co_return out;

    // Every name at once: the lookups run side by side, the answers are taken in host order.
    std::vector<QCoro::Task<QStringList>> lookups;
    // QCoro tasks begin running when they are created, not when awaited. Filling the vector
    // therefore starts all lookups, and three dead names cost about one time-out instead of three.
    lookups.reserve(std::size_t(hosts.size()));
    for (const QString& host : hosts) {
        if (isIpLiteral(host))
            continue;
        lookups.push_back(lookupHost(host));
    }
    // Counts names only, because literals got no task. For the hosts name A, literal, name B, the
    // tasks are 0 for A and 1 for B. Both loops must skip literals by the same test, or answers
    // would be matched to the wrong host.
    std::size_t next = 0;
    for (const QString& host : hosts) {
        if (isIpLiteral(host)) {
            const QString literal = QHostAddress(host).toString();
            if (!out.contains(literal))
                out << literal;
            continue;
        }
        try {
            // The index moves on before the await, so a lookup that throws doesn't shift the tasks
            // of the hosts after it.
            QCoro::Task<QStringList> lookup = std::move(lookups[next++]);
            const QStringList found = co_await std::move(lookup);
            appendUnique(out, found);
        } catch (const std::exception& e) {
            log(QString::fromUtf8("Failed to resolve control-plane bypass IP for %1: %2 — middleware traffic for this "
                                  "host will tunnel through the exit node this session").arg(host, errorText(e)));
        }
    }
    co_return out;
}

// Returns a copy whose address is an IP and whose options still carry the host name. Outside TUN
// mode, or when the address is blank or already an IP, the node comes back unchanged.
QCoro::Task<ServerNode> RustCore::resolveNodeForTun(ServerNode node, TunnelMode mode)
{
    const QString host = node.address.trimmed();
    if (mode != TunnelMode::tun || host.isEmpty() || isIpLiteral(host))
        co_return node;
    const QStringList ips = co_await resolveNodeIps(node);
    // A failed lookup does not stop the start: the node goes on with its host name as address.
    if (ips.isEmpty()) {
        log("Desktop TUN node pre-resolve skipped: no IPs resolved for " + host);
        co_return node;
    }
    // The first IPv4 address wins, and the first of all is used only when there is none. A list of
    // IPv6 a, IPv4 b, IPv4 c gives b; IPv6 a, IPv6 d gives a.
    QString chosen = ips.first();
    for (const QString& ip : ips) {
        if (QHostAddress(ip).protocol() == QAbstractSocket::IPv4Protocol) {
            chosen = ip;
            break;
        }
    }

    // Options that are no JSON object are replaced by an empty one, so that the keys below can be
    // added.
    Json options = node.options.is_object() ? node.options.json() : Json::object();
    // A non-null option beats the typed field even when empty. Lowercasing lets "WS" match the
    // list of host networks below.
    const QString network = (options.contains("network") && !options["network"].is_null() ? optionText(options, "network")
                                                                                           : node.network.value_or(QString()))
                                .toLower();
    const QString security = (options.contains("security") && !options["security"].is_null()
                                  ? optionText(options, "security")
                                  : node.security.value_or(QString()))
                                 .toLower();
    const QString protocol = node.protocol.toLower();
    // Only the boolean true or the exact string "tls" counts here; a string "true" does not.
    const bool tlsOption = options.contains("tls") && ((options["tls"].is_boolean() && options["tls"].get<bool>())
                                                       || optionText(options, "tls") == QLatin1String("tls"));
    static const QStringList kTlsProtocols{"trojan", "vless", "vmess", "hysteria2", "tuic", "anytls"};
    // The tunnel reaches the node by address; the TLS name and the HTTP host must still name the host.
    if (security == "tls" || security == "reality" || tlsOption || kTlsProtocols.contains(protocol)) {
        // Either name is enough to keep the node's own choice. With both blank, a trojan node gets
        // its host as sni even if it sets no security, since its protocol is in the list.
        if (optionBlank(options, "sni") && optionBlank(options, "serverName"))
            options["sni"] = json::utf8(host);
    }
    static const QStringList kHostNetworks{"ws", "h2", "xhttp", "splithttp"};
    // These transports send an HTTP host, which would otherwise have only the IP to go by. A host
    // the node already sets is kept.
    if (kHostNetworks.contains(network) && optionBlank(options, "host"))
        options["host"] = json::utf8(host);
    // Keeps the name that the address replaced; a value already present is not overwritten.
    if (!options.contains("originalServer") || options["originalServer"].is_null())
        options["originalServer"] = json::utf8(host);

    log(QStringLiteral("Desktop TUN pre-resolved node host %1 -> %2").arg(host, chosen));
    ServerNode resolved = node;
    resolved.address = chosen;
    resolved.options = options;
    co_return resolved;
}

// Every doubtful outcome counts as not elevated: time-out, failed launch, non-zero exit or
// unexpected output. The caller then asks for elevation instead of starting a tunnel without the
// rights for it.
QCoro::Task<bool> RustCore::isProcessElevated()
{
    QStringList arguments;
    arguments << QStringLiteral("-NoProfile") << QStringLiteral("-Command") << QString::fromLatin1(kElevationProbeScript);
    // Bounded: this runs under the connect lock, and a PowerShell that never answers must not hold it.
    const CommandResult r = co_await CommandRunner::instance().run(QStringLiteral("powershell"), arguments,
                                                                   kElevationProbeLimit);
    // Tested ahead of the exit code, which says nothing about a run that never finished.
    if (r.timedOut) {
        log(QStringLiteral("Administrator privilege probe error: no answer within 10s; treating the process as not elevated"));
        co_return false;
    }
    if (!r.started || !r.error.isEmpty()) {
        log("Administrator privilege probe error: " + (r.error.isEmpty() ? QStringLiteral("cannot run powershell") : r.error));
        co_return false;
    }
    if (r.exitCode != 0) {
        log(QStringLiteral("Administrator privilege probe failed with exit code %1: %2")
                .arg(r.exitCode).arg(decodeToolOutput(r.standardError).trimmed()));
        co_return false;
    }
    co_return decodeToolOutput(r.standardOutput).trimmed().toLower() == QLatin1String("true");
}

// Records the name, address, port and protocol that identify the node, together with the modes and
// the airport id. The node's options are not part of the record.
QCoro::Task<void> RustCore::savePendingTunReconnect(ServerNode node)
{
    Json record = Json::object();
    record["name"] = json::utf8(node.name);
    record["address"] = json::utf8(node.address);
    record["port"] = node.port;
    record["protocol"] = json::utf8(node.protocol);
    record["routeMode"] = m_routeMode == RouteMode::global ? "global" : "rule";
    record["tunnelMode"] = "tun";
    // An id that is missing, empty or throws on reading ends up as kDefaultAirportId, so the
    // record is written in each case.
    QString airport;
    try {
        airport = AirportService::instance().runtimeAirportId().value_or(QString());
    } catch (const std::exception& e) {
        log("Airport id not available for the pending TUN reconnect: " + errorText(e));
    }
    record["airportId"] = json::utf8(airport.isEmpty() ? QString::fromLatin1(kDefaultAirportId) : airport);
    record["createdAt"] = Clock::nowMs();
    // The record is turned into text and stored as one JSON string, because
    // takePendingTunReconnect reads the key back with getString.
    const QString text = json::toText(record);
    // On disk before the relaunch reads it, and saved on a worker: the synced write must not hold the window.
    std::optional<Json> value = Json(json::utf8(text));
    const bool stored = co_await changePreferenceInWorker(PreferencesStore::instance(), QString::fromLatin1(kPendingTunReconnectKey),
                                                          std::move(value));
    if (stored)
        log("Stored pending TUN reconnect request: " + text);
    else
        log(QStringLiteral("The pending TUN reconnect request could not be stored"));
}

// Reads the request and removes it before returning, so one request is handed out once and a later
// call gets an empty string. With nothing stored, no write takes place.
QCoro::Task<QString> RustCore::takePendingTunReconnect()
{
    PreferencesStore& prefs = PreferencesStore::instance();
    const QString key = QString::fromLatin1(kPendingTunReconnectKey);
    const QString text = prefs.getString(key).value_or(QString());
    if (!text.isEmpty())
        co_await changePreferenceInWorker(prefs, key, std::nullopt);
    co_return text;
}

QString RustCore::elevatedRelaunchScript(const QString& file, const QString& directory)
{
    // PowerShell ends a single-quoted string at any of five quote characters (U+0027, U+2018-U+201B), so
    // no path is ever put inside one: each arrives as base64 of its UTF-8 bytes, which holds no quote.
    auto literal = [](const QString& text) {
        // Yields a PowerShell expression, not a finished string: the path is decoded when the
        // script runs.
        return QStringLiteral("[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('%1'))")
            .arg(QString::fromLatin1(text.toUtf8().toBase64()));
    };
    // RunAs is the verb that makes Windows ask for consent. The working directory is passed
    // explicitly so that the new copy starts in the application's folder.
    return QStringLiteral("$f = %1; $d = %2; Start-Process -FilePath $f -WorkingDirectory $d -Verb RunAs")
        .arg(literal(file), literal(directory));
}

QString RustCore::encodedPowerShellCommand(const QString& script)
{
    // -EncodedCommand takes base64 of the UTF-16LE text: nothing of it is parsed by a command line.
    QByteArray utf16;
    // Two bytes per UTF-16 unit, so the buffer is filled exactly.
    utf16.reserve(script.size() * 2);
    for (const QChar c : script) {
        // Low byte first. The text $f has the units 0x0024 and 0x0066, gives the bytes 24 00 66 00
        // and encodes to JABmAA==. Characters outside the basic plane are already two units in a
        // QString and need no special case.
        utf16.append(char(c.unicode() & 0xFF));
        utf16.append(char(c.unicode() >> 8));
    }
    return QString::fromLatin1(utf16.toBase64());
}

// True means the elevated copy was requested and this process is about to exit; false means it
// carries on. A false that comes after the teardown leaves the user disconnected, while a missing
// executable is noticed before anything is taken down.
QCoro::Task<bool> RustCore::relaunchElevatedViaPowerShell(ServerNode node)
{
    try {
        const QString path = executablePath();
        if (path.isEmpty() || !QFileInfo::exists(path)) {
            log(QStringLiteral("Unable to request elevation: executable path is unavailable (%1)").arg(path));
            co_return false;
        }
        const QString command = elevatedRelaunchScript(QDir::toNativeSeparators(path),
                                                       QDir::toNativeSeparators(QFileInfo(path).absolutePath()));

        // The session goes down before the new copy starts: this process ends right after, and a system
        // proxy left pointing at its ports would cut the user off. We already hold the connect lock, so
        // the teardown steps run here directly.
        co_await performDisconnect();
        // The elevated copy must find no running instance to hand itself over to.
        InstanceLock* lock = InstanceLock::current();
        // Must come before the PowerShell run, as the new copy starts during it. The claim may be
        // absent, hence the null test.
        if (lock)
            lock->release();

        QStringList arguments;
        arguments << QStringLiteral("-NoProfile") << QStringLiteral("-NonInteractive") << QStringLiteral("-ExecutionPolicy")
                  << QStringLiteral("Bypass") << QStringLiteral("-EncodedCommand") << encodedPowerShellCommand(command);
        CommandResult r = co_await CommandRunner::instance().run(QStringLiteral("powershell"), arguments,
                                                                 kElevationRequestLimit);
        int exitCode = r.exitCode;
        QString standardError = decodeToolOutput(r.standardError).trimmed();
        // A time-out or failed launch is given exit code 1 and its own text, so all failures share
        // the branch below.
        if (r.timedOut) {
            exitCode = 1;
            standardError = QStringLiteral("PowerShell elevation timeout");
        } else if (!r.started) {
            exitCode = 1;
            standardError = r.error;
        }
        if (exitCode != 0) {
            // This process stays alive after a failed request, so it claims the single instance
            // again. If that fails it is logged and the app keeps running.
            if (lock && !lock->reacquire())
                log(QStringLiteral("Could not take the single-instance claim back after the failed elevation request"));
            log(QStringLiteral("Failed to request Windows elevation: exit=%1, stderr=%2").arg(exitCode).arg(standardError));
            co_return false;
        }
        co_await savePendingTunReconnect(node);
        log(QStringLiteral("Elevation request accepted, relaunching application"));
        // The exit is requested with a delay, which leaves the caller time to receive true and set
        // its message for the user.
        ProcessExit::request(0, kRelaunchExitDelay);
        co_return true;
    } catch (const std::exception& e) {
        log("Windows elevation request error: " + errorText(e));
    }
    co_return false;
}

// Returns 0 on success and -1 on failure, with m_lastErrorMessage set in each -1 case. A core that
// goes away during the polling is reported by an exception instead.
QCoro::Task<int> RustCore::startTunAsyncAndWait(QStringList bypass, ServerNode node)
{
    // Only an explicit can_start of false blocks the start. No probe result, a missing key or a
    // value that is no boolean lets it go ahead, and the start itself then decides.
    if (const std::optional<Json> probe = m_binding->probeTun()) {
        const Json canStart = probe->value("can_start", Json());
        if (canStart.is_boolean() && !canStart.get<bool>()) {
            QStringList errors;
            const Json list = probe->value("errors", Json());
            if (list.is_array()) {
                for (const Json& e : list)
                    errors << (e.is_string() ? QString::fromStdString(e.get<std::string>()) : QString::fromStdString(e.dump()));
            }
            const QString joined = errors.join("; ");
            const QString text = errors.isEmpty()
                                     ? QStringLiteral("TUN pre-flight failed (probe reported can_start=false with no errors)")
                                     : "TUN pre-flight failed: " + joined;
            m_lastErrorMessage = text;
            log("ozm_tun_probe reported can_start=false: " + text);
            recordFailure("native_tun_probe_blocked", QStringLiteral("probe denied start for %1: %2").arg(nodeTarget(node), joined));
            co_return -1;
        }
        log(QStringLiteral("ozm_tun_probe ok; proceeding with async start"));
    }

    const qint64 task = m_binding->startNativeTunAsync(bypass);
    // Accepted tasks have positive ids. A refused one has nothing to poll or forget, so this
    // returns before the try block.
    if (task <= 0) {
        m_lastErrorMessage = QStringLiteral("TUN async start refused (task_id=%1; check bypass JSON or core version)").arg(task);
        log(QStringLiteral("startNativeTunAsync refused: task_id=%1").arg(task));
        co_return -1;
    }

    try {
        int status = 0;
        QString detail;
        // Sleeps first, then asks. Status 1 is success, -1 a failure explained by lastError, -2 an
        // id the core doesn't know, and 0 means still running.
        for (int poll = 1; poll <= kAsyncTunMaxPolls; ++poll) {
            co_await QCoro::sleepFor(Timing::scaled(kAsyncTunPollInterval));
            // The core can be shut down while the coroutine sleeps, so this is checked after each
            // pause and before the status call.
            if (!m_binding->isInitialized())
                throw CoreStateError(QString::fromLatin1(OzmCore::kNotInitialized));
            status = m_binding->tunNativeStartStatus(task);
            if (status == 1) {
                // The time shown is the poll number times the nominal interval, not a measurement:
                // with an interval of 100 ms, success on poll 3 would read 300ms.
                log(QStringLiteral("startNativeTunAsync(task=%1) succeeded after %2ms")
                        .arg(task).arg(poll * int(kAsyncTunPollInterval.count())));
                m_binding->tunNativeStartForget(task);
                co_return 0;
            }
            if (status == -1) {
                detail = m_binding->lastError().value_or(QString());
                break;
            }
            if (status == -2) {
                detail = QStringLiteral("invalid task_id (forgotten or never accepted)");
                break;
            }
        }
        // Zero here means that the polls ran out without a final answer. Failures left the loop
        // with a negative status and take the other branch.
        if (status == 0) {
            m_lastErrorMessage = QStringLiteral("TUN startup polling timed out after 10s (async path; task may still "
                                                "complete in background)");
            log(QStringLiteral("startNativeTunAsync polling timed out after 10s for task=%1; forgetting").arg(task));
            recordFailure("native_tun_start_timeout",
                          "async TUN status never reached terminal within 10s for " + nodeTarget(node));
        } else {
            m_lastErrorMessage = detail.isEmpty() ? QStringLiteral("TUN async start failed (status=%1)").arg(status)
                                                  : "TUN async start failed: " + detail;
            log(QStringLiteral("startNativeTunAsync(task=%1) terminal status=%2, last_error=%3").arg(task).arg(status).arg(detail));
        }
        // An accepted task is forgotten on each way out: here, on success above and in the handler
        // below. After a time-out the task may still finish in the core, but its id is no longer
        // followed.
        m_binding->tunNativeStartForget(task);
        co_return -1;
    } catch (...) {
        // An error from the cleanup is swallowed so that the rethrow below passes on the original
        // one.
        try {
            m_binding->tunNativeStartForget(task);
        } catch (...) {
        }
        throw;
    }
}

// Zero is success, as in startTunAsyncAndWait. The asynchronous path has its own poll limit, so
// only the blocking call is wrapped in a bounded wait.
QCoro::Task<int> RustCore::startNativeTunWithFallback(QStringList bypass, ServerNode node)
{
    if (m_binding->hasAsyncTunStart())
        co_return co_await startTunAsyncAndWait(bypass, node);
    const std::optional<int> code =
        co_await bounded::awaitWithin(m_binding->startNativeTun(bypass), Timing::scaled(kSyncTunStartLimit));
    // A value means the call returned in time, with success or with the core's error code; no
    // value means that the limit passed.
    if (code)
        co_return *code;
    m_lastErrorMessage = QStringLiteral("TUN startup timed out after 30s. The Wintun driver install may be waiting on a "
                                        "Windows confirmation prompt hidden behind another window. Please disable then "
                                        "re-enable TUN mode and try again, or switch to System Proxy mode.");
    log(QStringLiteral("Native desktop TUN start timed out after 30s (sync fallback path; consider upgrading ozmcore to "
                       "v2.8.11+ for the non-blocking async API)"));
    recordFailure("native_tun_start_timeout", QStringLiteral("startNativeTun did not return within 30s for %1 (bypass=%2 IPs, sync path)")
                                                  .arg(nodeTarget(node)).arg(bypass.size()));
    co_return -1;
}

// Runs in a fixed order: core support, elevation, bypass list, start. The node is the one to
// connect to, possibly with its host already replaced by an IP; chosen, when given, is the one
// written to the reconnect record.
QCoro::Task<bool> RustCore::startDesktopTun(ServerNode node, std::optional<ServerNode> chosen)
{
    // Checked before the elevation, so a core without TUN support neither raises a consent prompt
    // nor takes the running session down.
    if (!m_binding->hasNativeTun()) {
        m_lastErrorMessage = QStringLiteral("Desktop TUN is not available in the current core binary. Update ozmcore.dll and try again.");
        log(QStringLiteral("Native desktop TUN requested, but current core has no TUN FFI"));
        co_return false;
    }
    if (!co_await isProcessElevated()) {
        ServerNode recorded = chosen ? *chosen : node;
        const bool requested = co_await relaunchElevatedViaPowerShell(std::move(recorded));
        // Both outcomes return false, since this process can't open the tunnel itself. The message
        // tells the user whether a request is under way or approval is still needed.
        m_lastErrorMessage = requested ? QStringLiteral("Windows TUN requires administrator privileges. Requesting elevation now...")
                                       : QStringLiteral("Windows TUN requires administrator privileges. Please approve the "
                                                        "UAC prompt or restart the app as administrator.");
        log(QStringLiteral("Native desktop TUN blocked: current Windows process is not elevated")
            + (requested ? QStringLiteral(" (elevation requested)") : QString()));
        co_return false;
    }

    // Both tasks are created before either is awaited, so the node and control-plane lookups
    // overlap. Failed lookups shorten the list but don't stop the start.
    QCoro::Task<QStringList> nodeLookup = resolveNodeIps(node);
    QCoro::Task<QStringList> controlLookup = collectBypassIps();
    const QStringList nodeIps = co_await std::move(nodeLookup);
    const QStringList controlIps = co_await std::move(controlLookup);
    QStringList bypass = nodeIps;
    // The node's addresses come first and shared ones are kept once. Two node IPs and three
    // control IPs with one in common give a list of four, while the log still counts 2 and 3.
    appendUnique(bypass, controlIps);
    log(QStringLiteral("Starting native desktop TUN with bypass IPs: %1 (node=%2, control_plane=%3)")
            .arg(bracketed(bypass)).arg(nodeIps.size()).arg(controlIps.size()));

    // A message left by an earlier attempt would otherwise pass for this one's reason in the check
    // after the start.
    m_lastErrorMessage.reset();
    const int code = co_await startNativeTunWithFallback(bypass, node);
    if (code == 0) {
        m_nativeTunActive = true;
        // Stored before the listeners are installed, so that the list the tunnel was started with
        // is in place when they begin to work.
        m_bypassBaseline = bypass;
        installBypassListeners();
        log(QStringLiteral("Native desktop TUN started successfully"));
        co_return true;
    }
    const std::optional<QString> coreError = m_binding->lastError();
    // The start steps leave a precise reason (probe refusal, refused task, time-out, the core's own
    // failure text) that tells the user what to do; the generic text is only for a start that left none.
    if (!m_lastErrorMessage) {
        m_lastErrorMessage = coreError ? "Failed to start desktop TUN mode: " + *coreError
                                       : QStringLiteral("Failed to start desktop TUN mode (code: %1)").arg(code);
    }
    log(QStringLiteral("Native desktop TUN start failed: %1").arg(code) + (coreError ? " | core_error=" + *coreError : QString()));
    co_return false;
}
