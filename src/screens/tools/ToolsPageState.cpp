/*
 * Runs the tools of the page as coroutines and publishes their texts and busy flags through
 * changed(). run() starts a task that runTool() routes to one tool, which turns away a second
 * start, checks its input where it has one, holds a Run while it works and writes a text into
 * m_results. The page can be closed or destroyed during an await, so services are copied to locals
 * beforehand and run.live() is asked afterwards, before members are used again. Failures pass
 * through failureReason, which logs the technical text and returns the user's wording.
 */
#include "screens/tools/ToolsPageState.h"

#include <algorithm>
#include <initializer_list>
#include <numeric>
#include <stdexcept>

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTimer>

#include <QCoroTimer>

#include "engine/CommandRunner.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "screens/tools/PingReport.h"
#include "screens/tools/QtHttpClient.h"
#include "screens/tools/ToolsServices.h"
#include "screens/tools/ToolsSystemSeams.h"
#include "shell/l10n/AppLocalizations.h"

namespace {

AppLocalizations texts() { return AppLocalizations::of(); }

// Keeps the first of equal entries and their order: a, b, a becomes a, b.
QStringList withoutRepeats(const QStringList& list)
{
    QStringList out;
    for (const QString& s : list)
        if (!out.contains(s))
            out << s;
    return out;
}

QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

// The needles must be lower case, as the text they are looked for in has been lowered already.
bool mentions(const QString& lower, std::initializer_list<const char*> needles)
{
    for (const char* n : needles)
        if (lower.contains(QLatin1String(n)))
            return true;
    return false;
}

// What a failed step says to the user: the kind of failure, in the interface's words. The words of the
// system, its commands and the libraries (exception names, command lines and their output, addresses)
// are for a developer and go to the debug log only.
QString failureReason(const AppLocalizations& t, const QString& raw)
{
    const QString text = raw.trimmed();
    // A blank text has nothing to log or classify.
    if (text.isEmpty())
        return t.unknownError();
    Log::info("ToolsPage", QStringLiteral("failure: ") + text);
    const QString lower = text.toLower();
    // An explicit status is looked for first, as it says more than the words around it: "HTTP
    // status 503" yields 503.
    static const QRegularExpression httpStatus(QStringLiteral("\\bhttp status ([0-9]{3})\\b"));
    if (const QRegularExpressionMatch m = httpStatus.match(lower); m.hasMatch())
        return t.toolErrorHttpStatus(m.captured(1));
    // The first group that matches wins, so the order of these tests matters. "Proxy connection
    // refused" counts as refused because that test comes before the one for proxies, and "SSL
    // connection closed" counts as a secure connection failure because the loose word "closed" is
    // tried last.
    if (mentions(lower, {"command not found", "no such file", "failed to start", "could not start", "permission denied",
                         "operation not permitted", "access is denied", "not recognized as"}))
        return t.toolErrorCommand();
    if (mentions(lower, {"host not found", "unknown host", "name or service not known", "could not resolve", "nxdomain",
                         "no such host", "host lookup", "name resolution", "servfail", "no address"}))
        return t.toolErrorNotResolved();
    if (mentions(lower, {"timed out", "timeout", "time out", "no answer"}))
        return t.toolErrorTimedOut();
    if (mentions(lower, {"refused", "reset by peer"}))
        return t.toolErrorRefused();
    if (mentions(lower, {"unreachable", "network is down", "no route"}))
        return t.toolErrorUnreachable();
    if (mentions(lower, {"proxy"}))
        return t.toolErrorProxy();
    if (mentions(lower, {"ssl", "tls", "certificate", "handshake"}))
        return t.toolErrorSecureConnection();
    if (mentions(lower, {"closed", "connection dropped", "request dropped", "cut short"}))
        return t.toolErrorConnectionClosed();
    return t.toolErrorOther();
}

// A request's failure by its kind; the transport's own text goes to the debug log.
QString failureReason(const AppLocalizations& t, const HttpFailureError& e)
{
    Log::info("ToolsPage", QStringLiteral("request failure: ") + QString::fromUtf8(e.what()));
    // Kinds with wording of their own return here. The kind other leaves the switch, and the text
    // is then classified by its words.
    switch (e.kind()) {
    case HttpFailure::notResolved: return t.toolErrorNotResolved();
    case HttpFailure::refused: return t.toolErrorRefused();
    case HttpFailure::timedOut: return t.toolErrorTimedOut();
    case HttpFailure::unreachable: return t.toolErrorUnreachable();
    case HttpFailure::secureConnection: return t.toolErrorSecureConnection();
    case HttpFailure::closed: return t.toolErrorConnectionClosed();
    case HttpFailure::proxy: return t.toolErrorProxy();
    case HttpFailure::other: break;
    }
    return failureReason(t, QString::fromUtf8(e.what()));
}
// The overload is picked by the static type, so a request failure is judged by its kind just where
// it is caught as HttpFailureError. Here its text alone counts.
QString failureReason(const AppLocalizations& t, const std::exception& e) { return failureReason(t, errorText(e)); }

// The speed test's own account of why no host gave a measurement, already in the interface's words.
class SpeedHostsFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One download that answered but gave nothing to measure (an error status, no data), already in the
// interface's words: it is the reason as it stands, not a text to classify.
class SpeedSampleError : public std::runtime_error {
public:
    // The text is stored as UTF-8 and read back as UTF-8 by reason(), so translated wording
    // survives the trip through std::runtime_error.
    explicit SpeedSampleError(const QString& reason) : std::runtime_error(reason.toStdString()) {}
    QString reason() const { return QString::fromUtf8(what()); }
};

// Takes an unscaled duration and scales it itself, while the limits handed to the services are
// scaled at the call. Passing an already scaled value would scale it twice.
QCoro::Task<void> pause(std::chrono::milliseconds d)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(Timing::scaled(d));
    co_await timer;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) { return Timing::scaled(d); }

}  // namespace

// Clears a tool's busy flag on every way out of its run, unless the page has gone.
class ToolsPageState::Run {
public:
    // Marks the tool busy at once and takes a share of the page's alive flag, which stays readable
    // after the page is destroyed.
    Run(ToolsPageState* c, Tool tool) : m_c(c), m_alive(c->m_alive), m_tool(tool) { c->setBusy(tool, true); }
    ~Run()
    {
        // The alive flag must be tested first: once it is false, m_c points to a destroyed page
        // and may not be followed.
        if (*m_alive && m_c->m_shown)
            m_c->setBusy(m_tool, false);
    }
    // The page is still there to take a change.
    bool live() const { return *m_alive && m_c->m_shown; }

private:
    ToolsPageState* m_c;
    std::shared_ptr<bool> m_alive;
    Tool m_tool;
};

// The values are the bytes to request, the longest measuring time in ms and the seconds allowed
// for the response head. In Quick mode 8,000,000 bytes in 5 s is 12.8 Mbps, so a faster line
// finishes the request and a slower one is stopped by the time limit.
ToolsPageState::SpeedTestProfile ToolsPageState::profileOf(SpeedMode mode)
{
    switch (mode) {
    case Quick: return {8'000'000, 5'000, 10};
    case Accurate: return {40'000'000, 20'000, 30};
    case Standard:
    default: return {18'000'000, 10'000, 16};
    }
}

ToolsPageState::Seams ToolsPageState::systemSeams() { return Seams{}; }

// QML creates the page's controller with the services in force (the system's own unless replaced).
ToolsPageState::ToolsPageState(QObject* parent) : ToolsPageState(ToolsServices::current().tools(), parent) {}

// Fills each of these services that the caller left empty with the system's own, so the tools use
// them without null checks. A missing command runner is not filled in here but looked up in
// runner().
ToolsPageState::ToolsPageState(Seams seams, QObject* parent) : QObject(parent), m_seams(std::move(seams))
{
    if (!m_seams.resolver)
        m_seams.resolver = std::make_shared<SystemHostResolver>();
    if (!m_seams.connector)
        m_seams.connector = std::make_shared<SystemTcpConnector>();
    if (!m_seams.interfaces)
        m_seams.interfaces = std::make_shared<SystemInterfaceLister>();
    if (!m_seams.connectivity)
        m_seams.connectivity = std::make_shared<SystemConnectivitySource>();
    if (!m_seams.clipboard)
        m_seams.clipboard = std::make_shared<SystemClipboard>();
    if (!m_seams.tunnel)
        m_seams.tunnel = std::make_shared<SystemTunnelProbe>();
    if (!m_seams.httpClients)
        m_seams.httpClients = QtHttpClient::defaultFactory();
    // The input fields start from the endpoints, so replacing those changes the defaults the user
    // sees as well.
    m_dnsDomainInput = m_seams.endpoints.testDomain;
    m_pingHostInput = m_seams.endpoints.pingHost;
    m_tcpingHostInput = m_seams.endpoints.pingHost;
}

// Suspended runs share this flag. Setting it false tells them, when they resume, to leave the page
// alone.
ToolsPageState::~ToolsPageState() { *m_alive = false; }

CommandRunner& ToolsPageState::runner() const { return m_seams.runner ? *m_seams.runner : CommandRunner::instance(); }

// An equal value emits nothing, so a field bound in both directions does not keep echoing its own
// change.
void ToolsPageState::setField(QString& field, const QString& value)
{
    if (field == value)
        return;
    field = value;
    emit changed();
}

// The index is not checked here. run() has checked it for the tools, and other callers must pass a
// value below ToolCount.
void ToolsPageState::setResult(Tool tool, const QString& text)
{
    m_results[tool] = text;
    emit changed();
}

void ToolsPageState::setBusy(Tool tool, bool busy)
{
    m_busy[tool] = busy;
    emit changed();
}

// The order is that of Tool, so a position in this list is the same number that run() and
// copyResult() take.
QStringList ToolsPageState::results() const { return QStringList(m_results.begin(), m_results.end()); }

QVariantList ToolsPageState::busyList() const
{
    QVariantList out;
    for (bool b : m_busy)
        out << b;
    return out;
}

void ToolsPageState::setSpeedModeIndex(int mode)
{
    // The range test relies on Quick being the lowest mode and Accurate the highest. The mode
    // cannot change while a test runs.
    if (m_busy[SpeedTest] || mode < Quick || mode > Accurate || mode == int(m_speedMode))
        return;
    m_speedMode = SpeedMode(mode);
    emit changed();
}

QString ToolsPageState::buttonLabel(int tool) const
{
    const AppLocalizations t = texts();
    switch (tool) {
    case NetworkInfo: return t.startDiagnosis();
    case NetworkCheck: return t.startCheck();
    case SpeedTest: return t.startSpeedTest();
    case DnsLookup: return t.startLookup();
    case FlushDns: return t.flushDnsCache();
    case Ping: return t.startPing();
    case Tcping: return t.startTcping();
    default: return {};
    }
}

void ToolsPageState::open()
{
    // Set before the early return, so that a page opened again accepts changes. The placeholders
    // are written at the first opening alone, and later results stay.
    m_shown = true;
    if (m_opened)
        return;
    m_opened = true;
    // The texts are stored directly, not through setResult, so one changed() covers them all.
    for (int tool = 0; tool < ToolCount; ++tool)
        m_results[tool] = texts().tapToShowResults(buttonLabel(tool));
    emit changed();
}

// Cancels nothing: work in progress goes on, but its run is no longer live and its result is
// dropped.
void ToolsPageState::close() { m_shown = false; }

// The range is tested before the array is read, because the index comes in as a plain int.
bool ToolsPageState::canCopy(int tool) const { return tool >= 0 && tool < ToolCount && !m_results[tool].trimmed().isEmpty(); }

bool ToolsPageState::copyResult(int tool)
{
    if (!canCopy(tool))
        return false;
    m_seams.clipboard->setText(m_results[tool].trimmed());
    return true;
}

void ToolsPageState::run(int tool)
{
    // The test makes the cast to Tool and the array accesses of the tools valid.
    if (tool < 0 || tool >= ToolCount)
        return;
    // Nobody awaits this task: every failure must end inside it.
    [](ToolsPageState* self, Tool t) -> QCoro::Task<void> {
        // The lambda captures nothing and takes the page and the tool as parameters. Parameters
        // are copied into the coroutine's frame, while captures would belong to the temporary
        // lambda and be gone after the first suspension.
        try {
            co_await self->runTool(t);
        } catch (const std::exception& e) {
            // Uses the tool number and the exception but not the page, which may have been
            // destroyed by now.
            Log::console("ToolsPage", QStringLiteral("tool %1 failed: %2").arg(int(t)).arg(errorText(e)));
        }
    }(this, Tool(tool));
}

QCoro::Task<void> ToolsPageState::runTool(Tool tool)
{
    switch (tool) {
    case NetworkInfo: co_await runNetworkInfo(); break;
    case NetworkCheck: co_await runNetworkCheck(); break;
    case SpeedTest: co_await runSpeedTest(); break;
    case DnsLookup: co_await runDnsLookup(); break;
    case FlushDns: co_await runFlushDns(); break;
    case Ping: co_await runPing(); break;
    case Tcping: co_await runTcping(); break;
    default: break;
    }
}

// ---- Ping and TCPing ------------------------------------------------------------------------------

QCoro::Task<void> ToolsPageState::runPing()
{
    // A second start must leave before a Run is made, whose destructor would clear the busy flag
    // of the run still going. The other tools begin the same way.
    if (m_busy[Ping])
        co_return;
    const QString host = m_pingHostInput.trimmed();
    // Must stay ahead of the command, since the host becomes one of its arguments.
    if (host.isEmpty() || !PingReport::isAcceptableHost(host)) {
        setResult(Ping, texts().pleaseEnterHostnameOrIp());
        co_return;
    }
    Run run(this, Ping);
    // Local shares keep the services alive through the awaits even if the page and its seams are
    // destroyed.
    auto connector = m_seams.connector;
    auto resolver = m_seams.resolver;
    const QString program = m_seams.endpoints.pingProgram;
    setResult(Ping, "Ping " + host + " ...");
    try {
        CommandRunner& commands = runner();
        const CommandResult ran = co_await commands.run(program, PingReport::platformArguments(host), kPingCommandLimit);
        if (!run.live())
            co_return;
        // Both streams are searched together, so it does not matter which of them the command
        // wrote to.
        const QString output = (PingReport::decodeOutput(ran.standardOutput) + "\n" + PingReport::decodeOutput(ran.standardError)).trimmed();
        // Success is a reply time found in the output, not the exit code, which can be zero on
        // some systems even when no reply came.
        const std::optional<QString> time = PingReport::parsePingTime(output);
        if (time) {
            setResult(Ping, texts().pingSucceeded(host, *time));
            co_return;
        }
        // Say why the command gave nothing before showing TCP figures in its place.
        QString reason;
        // The causes are tried from the earliest on: a command that did not start has no
        // meaningful exit code, and one that ran out of time is named as such before its error
        // text is looked at.
        if (!ran.started)
            reason = ran.error.isEmpty() ? texts().toolErrorCommand() : failureReason(texts(), ran.error);
        else if (ran.timedOut)
            reason = texts().toolErrorNoAnswerWithin(kPingCommandLimit.count() / 1000);
        else if (!ran.error.isEmpty())
            reason = failureReason(texts(), ran.error);
        else
            reason = texts().toolErrorExitCode(ran.exitCode);

        QString address = host;
        // The address is wanted for the header alone. If the lookup fails the host's name stands
        // in for it, and the probes go ahead all the same.
        const ResolveResult resolved = co_await resolver->resolve(host, scaled(kPingResolveLimit));
        if (!run.live())
            co_return;
        if (!resolved.addresses.isEmpty())
            address = resolved.addresses.first();
        QStringList lines{texts().pingFallbackTcp(reason), PingReport::fallbackHeader(host, address)};
        QList<int> times;
        // Four connects to port 443 replace the four echoes of the command. The text is published
        // again after each, so lines appear as they come, and the pause is left out after the
        // last.
        for (int seq = 0; seq < 4; ++seq) {
            const ProbeResult probe = co_await connector->tcpConnectTime(host, 443, scaled(kTcpConnectLimit));
            if (!run.live())
                co_return;
            // Successes alone enter times; the summary takes the losses from the difference to the
            // attempts.
            if (probe.ok)
                times << probe.elapsedMs;
            lines << PingReport::fallbackLine(seq, probe.ok ? std::optional<int>(probe.elapsedMs) : std::nullopt);
            setResult(Ping, lines.join("\n").trimmed());
            if (seq < 3) {
                co_await pause(kFallbackPause);
                if (!run.live())
                    co_return;
            }
        }
        // With answers of 20 and 30 ms this reads 4 transmitted, 2 received, 50% loss and
        // 20/25.0/30 ms.
        lines << PingReport::fallbackSummary(host, times, 4);
        setResult(Ping, lines.join("\n").trimmed());
    } catch (const std::exception& e) {
        // The exception may have arrived after the page went, so the page is written to just while
        // it is live.
        if (run.live())
            setResult(Ping, texts().pingFailed(failureReason(texts(), e)));
    }
}

QCoro::Task<void> ToolsPageState::runTcping()
{
    if (m_busy[Tcping])
        co_return;
    const QString host = m_tcpingHostInput.trimmed();
    bool numeric = false;
    // toInt takes the whole text or fails: "443" passes, while "443x" and a blank field leave
    // numeric false.
    const int port = m_tcpingPortInput.trimmed().toInt(&numeric);
    if (host.isEmpty() || !numeric || port < 1 || port > 65535) {
        setResult(Tcping, texts().enterValidHostAndPort());
        co_return;
    }
    Run run(this, Tcping);
    auto connector = m_seams.connector;
    QList<int> times;
    QStringList failures;
    for (int i = 0; i < 3; ++i) {
        // The three connects run one after another, and a failed one does not stop the rest. Each
        // reason is worded at once, because it may or may not be needed later.
        const ProbeResult probe = co_await connector->tcpConnectTime(host, port, scaled(kTcpConnectLimit));
        if (!run.live())
            co_return;
        if (probe.ok)
            times << probe.elapsedMs;
        else
            failures << failureReason(texts(), probe.message);
    }
    const AppLocalizations t = texts();
    // Failure is reported when no connect succeeded. Otherwise the count of successes shows that
    // some were lost, and their reasons are not listed.
    if (times.isEmpty()) {
        // Three timeouts become one phrase, while different causes are joined with a bar.
        setResult(Tcping, t.tcpingFailed(withoutRepeats(failures).join(" | ")));
        co_return;
    }
    // After sorting, the first and last entries are the minimum and maximum. Times of 12, 15 and
    // 13 ms give 12, 13.3 and 15.
    std::sort(times.begin(), times.end());
    const double avg = std::accumulate(times.begin(), times.end(), 0.0) / times.size();
    setResult(Tcping, QStringList{t.target() + ": " + host + ":" + QString::number(port),
                                  t.successCount(QString::number(times.size()), "3"),
                                  t.min() + ": " + QString::number(times.first()) + " ms",
                                  t.avg() + ": " + QString::number(avg, 'f', 1) + " ms",
                                  t.max() + ": " + QString::number(times.last()) + " ms"}
                          .join("\n"));
}

// ---- DNS -------------------------------------------------------------------------------------------

bool ToolsPageState::isPermissionDeniedOutput(const QString& text)
{
    // The phrases are compared with lowered text, so any added here must be in lower case.
    const QString lower = text.toLower();
    static const QStringList phrases{
        "access is denied", "permission denied", "operation not permitted", "requires elevation", "run as administrator",
        "not permitted",
        // The same messages from Chinese Windows.
        QString::fromUtf8("拒绝访问"), QString::fromUtf8("请求的操作需要提升"), QString::fromUtf8("需要提升"),
        QString::fromUtf8("以管理员身份运行"), QString::fromUtf8("权限不足")};
    return std::any_of(phrases.begin(), phrases.end(), [&](const QString& p) { return lower.contains(p); });
}

QCoro::Task<void> ToolsPageState::runDnsLookup()
{
    if (m_busy[DnsLookup])
        co_return;
    const QString domain = m_dnsDomainInput.trimmed();
    if (domain.isEmpty()) {
        setResult(DnsLookup, texts().pleaseEnterDomain());
        co_return;
    }
    Run run(this, DnsLookup);
    auto resolver = m_seams.resolver;
    // The clock covers the lookup alone. It is read right after the await, before any text is put
    // together.
    QElapsedTimer stopwatch;
    stopwatch.start();
    const ResolveResult resolved = co_await resolver->resolve(domain, scaled(kDnsLookupLimit));
    const qint64 elapsed = stopwatch.elapsed();
    if (!run.live())
        co_return;
    const AppLocalizations t = texts();
    if (resolved.error) {
        setResult(DnsLookup, t.dnsLookupFailed(failureReason(t, *resolved.error)));
        co_return;
    }
    // The addresses keep the resolver's order, less the repeats.
    setResult(DnsLookup, QStringList{t.domain() + ": " + domain,
                                     t.result() + ": " + withoutRepeats(resolved.addresses).join(", "),
                                     t.elapsed() + ": " + QString::number(elapsed) + " ms"}
                             .join("\n"));
}

QCoro::Task<void> ToolsPageState::runFlushDns()
{
    if (m_busy[FlushDns])
        co_return;
    Run run(this, FlushDns);
    const AppLocalizations t = texts();
    // Without support no command is started, and the message is the whole result.
    if (!m_seams.endpoints.flushSupported) {
        setResult(FlushDns, t.dnsCacheFlushNotSupported());
        co_return;
    }
    auto resolver = m_seams.resolver;
    const QString program = m_seams.endpoints.flushProgram;
    // This string is for display. The command itself gets its arguments as a list.
    const QString command = (program + " /flushdns").trimmed();
    try {
        CommandRunner& commands = runner();
        const QStringList arguments{QStringLiteral("/flushdns")};
        const CommandResult ran = co_await commands.run(program, arguments, kFlushLimit);
        if (!run.live())
            co_return;
        QString output;
        // Stays false unless the command ran to its end and returned 0, so a timeout or a failed
        // start needs no extra handling further down.
        bool ok = false;
        if (ran.timedOut) {
            output = "timeout";
        } else if (!ran.started || !ran.error.isEmpty()) {
            output = ran.error.isEmpty() ? t.toolErrorCommand() : failureReason(t, ran.error);
        } else {
            // Both streams are kept, blank ones skipped, as a command may explain itself on
            // either.
            QStringList parts;
            const QList<QByteArray> streams{ran.standardOutput, ran.standardError};
            for (const QByteArray& b : streams) {
                const QString s = PingReport::decodeOutput(b).trimmed();
                if (!s.isEmpty())
                    parts << s;
            }
            output = parts.join("\n");
            ok = ran.exitCode == 0;
        }
        // A failure without any output is still given a reason, the general unknown error.
        const QString status = ok ? t.dnsCacheFlushed() : t.dnsCacheFlushFailed(output.trimmed().isEmpty() ? t.unknownError() : output.trimmed());
        QStringList lines{t.command() + ": " + command, t.result() + ": " + status};
        if (isPermissionDeniedOutput(output))
            lines << t.adminPrivilegesTip();
        // After a successful flush a lookup shows whether names still resolve. Its outcome adds a
        // line and leaves the flush status as it is.
        if (ok) {
            // The field is read now, not when the run began, so an edit made during the command
            // counts. A blank field falls back to the test domain.
            QString domain = m_dnsDomainInput.trimmed();
            if (domain.isEmpty())
                domain = m_seams.endpoints.testDomain;
            const ResolveResult resolved = co_await resolver->resolve(domain, scaled(kDnsLookupLimit));
            if (!run.live())
                co_return;
            // An error and an empty answer are told apart: the first gives its cause, the second
            // says that nothing was detected.
            if (resolved.error)
                lines << t.dnsVerificationFailed(domain, failureReason(t, *resolved.error));
            else if (resolved.addresses.isEmpty())
                lines << t.dnsVerificationFailed(domain, t.notDetected());
            else
                lines << t.dnsVerification(domain, withoutRepeats(resolved.addresses).join(", "));
        }
        setResult(FlushDns, lines.join("\n").trimmed());
    } catch (const std::exception& e) {
        if (run.live())
            setResult(FlushDns, t.dnsCacheFlushFailed(failureReason(t, e)));
    }
}

// ---- Speed test ------------------------------------------------------------------------------------

QCoro::Task<ToolsPageState::SpeedTestResult> ToolsPageState::downloadSpeedSample(HttpClient* client, QUrl url, SpeedTestProfile profile)
{
    const HttpHeaderList headers{{"user-agent", kSpeedUserAgent}, {"accept", "*/*"}};
    std::unique_ptr<HttpStream> stream =
        co_await client->get(url, headers, scaled(std::chrono::seconds(profile.timeoutSeconds)));
    // 206, partial content, carries measurable data as well as 200 does. Other statuses would
    // measure an error page.
    const int status = stream->status();
    if (status != 200 && status != 206)
        throw SpeedSampleError(texts().toolErrorHttpStatus(QString::number(status)));
    // The clock starts once the head is there, so connecting and the server's thinking time do not
    // lower the speed.
    QElapsedTimer stopwatch;
    stopwatch.start();
    const qint64 limitMs = scaled(std::chrono::milliseconds(profile.maxMs)).count();
    qint64 bytes = 0;
    // The limit holds whether or not data arrives: each wait ends at the limit at the latest.
    while (stopwatch.elapsed() < limitMs) {
        // The remaining time can reach zero between the loop's test and here, hence the floor of 1
        // ms.
        const auto left = std::chrono::milliseconds(std::max<qint64>(1, limitMs - stopwatch.elapsed()));
        // No value means the body has ended. An empty piece means the wait ran out; it adds
        // nothing, and the loop's own test decides whether to go on.
        const std::optional<QByteArray> piece = co_await stream->read(left);
        if (!piece)
            break;
        bytes += piece->size();
    }
    // Read before the abort, so that tearing down the connection is not counted.
    const qint64 elapsedMs = stopwatch.elapsed();
    stream->abort();
    // Less than a millisecond would make the division below one by zero, and no bytes would give a
    // speed of 0 that was not measured.
    if (elapsedMs < 1 || bytes == 0)
        throw SpeedSampleError(texts().insufficientSpeedTestData());
    SpeedTestResult sample;
    sample.host = url.host();
    sample.bytes = bytes;
    sample.seconds = elapsedMs / 1000.0;
    // Bytes times 8 are bits, and a megabit here is 1,000,000 of them: 18,000,000 bytes in 6 s are
    // 24 Mbps.
    sample.mbps = bytes * 8.0 / sample.seconds / 1'000'000.0;
    co_return sample;
}

QCoro::Task<void> ToolsPageState::runSpeedTest()
{
    if (m_busy[SpeedTest])
        co_return;
    // The mode is copied once, so the profile used and the name shown in the result belong
    // together.
    const SpeedMode mode = m_speedMode;
    const SpeedTestProfile profile = profileOf(mode);
    Run run(this, SpeedTest);
    auto tunnel = m_seams.tunnel;
    const QStringList hosts = m_seams.endpoints.speedHosts;
    std::unique_ptr<HttpClient> client = m_seams.httpClients();
    const AppLocalizations t = texts();
    try {
        const bool connected = co_await tunnel->isConnected();
        if (!run.live())
            co_return;
        client->setConnectTimeout(scaled(kSpeedConnectLimit));
        if (connected) {
            // The credentials are fetched once, ahead of the requests, because the proxy choice is
            // a plain function and cannot await.
            const auto credentials = co_await tunnel->listenerCredentials();
            if (!run.live())
                co_return;
            // The function owns its copies of the tunnel and the credentials, so it needs nothing
            // from the page. The port is asked for at each request and follows a change between
            // hosts.
            client->setProxyChoice([tunnel, credentials]() -> std::optional<HttpProxyChoice> {
                HttpProxyChoice choice{QStringLiteral("127.0.0.1"), tunnel->proxyHttpPort(), {}, {}};
                if (credentials) {
                    choice.user = credentials->first;
                    choice.password = credentials->second;
                }
                return choice;
            });
        }
        // Paths belong to hosts by position, so the two lists must be changed together. The first
        // path names the number of bytes from the profile; the others are fixed files, which the
        // time limit cuts off if they take longer.
        const QStringList paths{QStringLiteral("/__down?bytes=%1").arg(profile.bytes), "/100mb.test", "/files/100Mb.dat"};
        // The causes, each said once in the order met: three hosts failing alike are one cause.
        QStringList causes;
        std::optional<SpeedTestResult> sample;
        // Hosts are tried in turn until one gives a sample. The loop ends with the shorter list,
        // so a host without a path is not tried.
        for (int i = 0; i < int(hosts.size()) && i < int(paths.size()) && !sample; ++i) {
            const QUrl url("https://" + hosts[i] + paths[i]);
            try {
                SpeedTestResult s = co_await downloadSpeedSample(client.get(), url, profile);
                sample = s;
            } catch (const SpeedSampleError& e) {
                Log::info("ToolsPage", "speed test " + url.host() + ": " + e.reason());
                if (!causes.contains(e.reason()))
                    causes << e.reason();
            } catch (const HttpFailureError& e) {
                // Caught ahead of std::exception so that the cause comes from the kind of failure
                // and not from its text.
                Log::info("ToolsPage", "speed test " + url.host() + " failed");
                if (const QString cause = failureReason(t, e); !causes.contains(cause))
                    causes << cause;
            } catch (const std::exception& e) {
                Log::info("ToolsPage", "speed test " + url.host() + " failed");
                if (const QString cause = failureReason(t, e); !causes.contains(cause))
                    causes << cause;
            }
            // Asked after failures as well as successes, so a page that has gone does not lead to
            // a request to the next host.
            if (!run.live()) {
                client->close();
                co_return;
            }
        }
        // The joined causes travel in a type of their own. As a plain exception they would go
        // through failureReason again and shrink to a single cause, or to the general one.
        if (!sample)
            throw SpeedHostsFailed((causes.isEmpty() ? t.unknownError() : causes.join(QStringLiteral("; "))).toStdString());
        const QString modeName = mode == Quick ? t.speedModeQuick() : mode == Accurate ? t.speedModeAccurate() : t.speedModeStandard();
        // The amount uses 1,048,576 bytes to the MB while the speed uses decimal megabits, so
        // 18,000,000 bytes show as 17.17 MB.
        setResult(SpeedTest, QStringList{t.mode() + ": " + modeName,
                                         t.downloadSpeed() + ": " + QString::number(sample->mbps, 'f', 2) + " Mbps",
                                         t.downloadedData() + ": " + QString::number(sample->bytes / 1'048'576.0, 'f', 2) + " MB",
                                         t.elapsed() + ": " + QString::number(sample->seconds, 'f', 2) + " s",
                                         t.host() + ": " + sample->host}
                                 .join("\n"));
    } catch (const SpeedHostsFailed& e) {
        if (run.live())
            setResult(SpeedTest, t.speedTestFailed(QString::fromUtf8(e.what())));
    } catch (const std::exception& e) {
        // Takes what fails outside the loop over the hosts, such as asking the tunnel for its
        // state.
        if (run.live())
            setResult(SpeedTest, t.speedTestFailed(failureReason(t, e)));
    }
    // Success and both kinds of failure meet here.
    client->close();
}

// ---- Network overview and Wi-Fi check -------------------------------------------------------------

bool ToolsPageState::isPrivateIpv4(const QString& address)
{
    if (address.startsWith("10.") || address.startsWith("192.168."))
        return true;
    if (address.startsWith("172.")) {
        const QStringList parts = address.split('.');
        if (parts.size() >= 2) {
            const int second = parts[1].toInt();
            return second >= 16 && second <= 31;
        }
    }
    return false;
}

QString ToolsPageState::describeConnectivity(const QList<ConnectionKind>& kinds)
{
    const AppLocalizations t = texts();
    // An entry of none outweighs whatever else is in the list.
    if (kinds.isEmpty() || kinds.contains(ConnectionKind::none))
        return t.noConnection();
    QStringList names;
    for (ConnectionKind k : kinds) {
        QString name;
        switch (k) {
        case ConnectionKind::bluetooth: name = t.bluetoothNetwork(); break;
        case ConnectionKind::wifi: name = t.wifi(); break;
        case ConnectionKind::ethernet: name = t.ethernet(); break;
        case ConnectionKind::mobile: name = t.mobileNetwork(); break;
        case ConnectionKind::vpn: name = t.vpn(); break;
        case ConnectionKind::none: name = t.noConnection(); break;
        case ConnectionKind::other: name = t.other(); break;
        }
        // Two adapters of one kind are named once, in the order first met.
        if (!names.contains(name))
            names << name;
    }
    return names.join(", ");
}

QStringList ToolsPageState::listLanIpv4(const QStringList& addresses)
{
    QStringList out;
    for (const QString& text : addresses) {
        // A text that is no address has no IPv4 protocol and is skipped along with IPv6, loopback
        // and link-local (169.254.x.x) addresses.
        QHostAddress a(text);
        if (a.protocol() != QAbstractSocket::IPv4Protocol || a.isLoopback() || a.isLinkLocal())
            continue;
        if (!out.contains(text))
            out << text;
    }
    std::sort(out.begin(), out.end());
    return out;
}

int ToolsPageState::reachabilityScore(bool publicIpFound, bool dnsWorks, const QStringList& lan)
{
    // Starts at 100, or 80 without a public address, and takes off 20 for failing DNS. No LAN
    // address costs 20, and LAN addresses of which none is private cost 30. With no public
    // address, no DNS and no LAN address the score is 80 - 20 - 20 = 40.
    int score = publicIpFound ? 100 : 80;
    if (!dnsWorks)
        score -= 20;
    if (lan.isEmpty())
        score -= 20;
    else if (std::none_of(lan.begin(), lan.end(), [](const QString& a) { return isPrivateIpv4(a); }))
        score -= 30;
    return score;
}

QString ToolsPageState::localTimestamp(const QDateTime& time)
{
    // Qt keeps milliseconds only, so the microseconds are zero and three fraction digits are shown.
    return time.toLocalTime().toString("yyyy-MM-dd HH:mm:ss.zzz");
}

QCoro::Task<std::optional<QString>> ToolsPageState::fetchPublicIp()
{
    // Each call has a client of its own. Failures of whatever kind end as no value, so callers
    // show the address as unavailable and carry on.
    std::unique_ptr<HttpClient> client = m_seams.httpClients();
    client->setConnectTimeout(scaled(kPublicIpConnectLimit));
    const QUrl url("https://" + m_seams.endpoints.publicIpHost + "/");
    std::optional<QString> answer;
    try {
        const HttpHeaderList noHeaders;
        std::unique_ptr<HttpStream> stream = co_await client->get(url, noHeaders, scaled(kPublicIpHeadLimit));
        if (stream->status() == 200) {
            // The body has a limit of its own: a service that sends its head and then stalls gives none.
            QElapsedTimer stopwatch;
            stopwatch.start();
            const qint64 limitMs = scaled(kPublicIpBodyLimit).count();
            QByteArray body;
            bool ended = false;
            // The size is tested before a read, so the last piece may take the body past 4096
            // bytes. Stopping for size or time leaves ended false, and a body cut short is then
            // not taken for an answer.
            while (!ended && stopwatch.elapsed() < limitMs && body.size() < 4096) {
                const auto left = std::chrono::milliseconds(std::max<qint64>(1, limitMs - stopwatch.elapsed()));
                const std::optional<QByteArray> piece = co_await stream->read(left);
                if (!piece)
                    ended = true;
                else
                    body += *piece;
            }
            stream->abort();
            const QString text = QString::fromUtf8(body).trimmed();
            if (ended && !text.isEmpty())
                answer = text;
        }
    } catch (const std::exception&) {
    }
    // Exceptions arrive here too. Nothing of the page is used after the first await, so the
    // function can finish after the page has gone; its callers ask live() themselves.
    client->close();
    co_return answer;
}

QCoro::Task<void> ToolsPageState::runNetworkInfo()
{
    if (m_busy[NetworkInfo])
        co_return;
    Run run(this, NetworkInfo);
    auto resolver = m_seams.resolver;
    // The connection kinds and LAN addresses are read before the first await and describe the
    // moment the run began.
    const QList<ConnectionKind> kinds = m_seams.connectivity->connectivityKinds();
    const QStringList lan = listLanIpv4(m_seams.interfaces->ipv4Addresses());
    const QString domain = m_seams.endpoints.testDomain;
    QElapsedTimer stopwatch;
    stopwatch.start();
    const ResolveResult resolved = co_await resolver->resolve(domain, scaled(kInfoResolveLimit));
    const qint64 elapsed = stopwatch.elapsed();
    if (!run.live())
        co_return;
    // Fetched after the lookup has ended and its time was taken, so the two do not disturb each
    // other's figures.
    const std::optional<QString> publicIp = co_await fetchPublicIp();
    if (!run.live())
        co_return;
    const AppLocalizations t = texts();
    QString dns;
    // The absence of addresses decides, not the error. Without an error text failureReason answers
    // with the unknown error.
    if (resolved.addresses.isEmpty())
        dns = t.failedWithReason(failureReason(t, resolved.error.value_or(QString())));
    else
        dns = resolved.addresses.join(", ") + " (" + QString::number(elapsed) + " ms)";
    setResult(NetworkInfo, QStringList{t.networkType() + ": " + describeConnectivity(kinds),
                                       t.localIpv4() + ": " + (lan.isEmpty() ? t.notDetected() : lan.join(", ")),
                                       t.publicIp() + ": " + publicIp.value_or(t.unavailable()),
                                       t.dnsTestExampleDomain() + ": " + dns,
                                       t.diagnosisTime() + ": " + localTimestamp(QDateTime::currentDateTime())}
                               .join("\n")
                               .trimmed());
}

QCoro::Task<void> ToolsPageState::runNetworkCheck()
{
    if (m_busy[NetworkCheck])
        co_return;
    Run run(this, NetworkCheck);
    auto resolver = m_seams.resolver;
    const AppLocalizations t = texts();
    const QList<ConnectionKind> kinds = m_seams.connectivity->connectivityKinds();
    // Without Wi-Fi the check ends here, before any request goes out.
    if (!kinds.contains(ConnectionKind::wifi)) {
        setResult(NetworkCheck, t.notOnWifi());
        co_return;
    }
    const QStringList lan = listLanIpv4(m_seams.interfaces->ipv4Addresses());
    const std::optional<QString> publicIp = co_await fetchPublicIp();
    if (!run.live())
        co_return;
    const ResolveResult resolved = co_await resolver->resolve(m_seams.endpoints.testDomain, scaled(kCheckResolveLimit));
    if (!run.live())
        co_return;
    // Both are needed: an answer without addresses does not count as working DNS.
    const bool dnsWorks = !resolved.error && !resolved.addresses.isEmpty();
    const int score = reachabilityScore(publicIp.has_value(), dnsWorks, lan);
    // Any deduction leaves at most 80, so the good rating needs the full 100. One fault gives 80
    // or 70 and reads as fair; two faults give 60 or less and read as poor.
    const QString rating = score >= 85 ? t.reachabilityGood() : score >= 65 ? t.reachabilityFair() : t.reachabilityPoor();
    // The empty entry becomes the blank line between the figures and the recommendations, which
    // are the same whatever the score.
    setResult(NetworkCheck, QStringList{t.reachabilityRating() + ": " + rating + " (" + QString::number(score) + "/100)",
                                        t.localAddress() + ": " + (lan.isEmpty() ? t.notDetected() : lan.join(", ")),
                                        t.publicAddress() + ": " + publicIp.value_or(t.unavailable()),
                                        t.dnsLabel() + ": " + (dnsWorks ? t.dnsAvailable() : t.dnsUnavailable()),
                                        "",
                                        t.recommendations() + ":",
                                        t.wifiTip1AvoidOpenWifi(),
                                        t.wifiTip2EnableProxy(),
                                        t.wifiTip3DisableAutoJoin(),
                                        t.wifiTip4KeepUpdated()}
                                .join("\n")
                                .trimmed());
}
