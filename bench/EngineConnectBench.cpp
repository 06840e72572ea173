// Time from connect() to connected and from disconnect() to restored against the stand-in core, in
// system-proxy mode with the emulated registry, split by step. The steps are read off the service's own
// log lines, stamped as they arrive. Beside the times, the commands each connect and disconnect ran through
// the command runner (on Windows each is a process start; here the stand-in answers them in the process):
// the system proxy's goal is at most 3 per connect.
//
//   engine_connect_bench [iterations]
#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <QCoroTask>

#include "engine/CommandRunner.h"
#include "engine/OzmCore.h"
#include "engine/RustCore.h"
#include "foundation/AppPaths.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SettingsService.h"
#include "subscription/ServerNode.h"

namespace {

// One log line and its arrival time in nanoseconds on g_clock, the clock main() also reads for the
// bounds of each call, so the two compare directly.
struct Stamp {
    qint64 ns;
    QString line;
};

// Filled by the log sink in main() and cleared before each connect, but not before the disconnect
// that follows: there the start time passed to stampOf() keeps the connect's lines out.
std::vector<Stamp> g_stamps;
QElapsedTimer g_clock;
// Commands asked of the runner since the last clear, by program.
std::map<std::string, int> g_commands;

// The counts of one call, the programs in the order of their names.
QString commandCounts()
{
    // The map is sorted by key, so equal counts print the same text: one netsh and two reg give "3
    // (netsh 1, reg 2)", and an empty map gives "0 (none)".
    QStringList parts;
    int total = 0;
    for (const auto& [program, n] : g_commands) {
        parts << QStringLiteral("%1 %2").arg(QString::fromStdString(program)).arg(n);
        total += n;
    }
    return QStringLiteral("%1 (%2)").arg(total).arg(parts.isEmpty() ? QStringLiteral("none") : parts.join(", "));
}

quint16 freePort()
{
    // Port 0 lets the system choose. The probe closes when it goes out of scope, which leaves the
    // port unreserved for the service to bind.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The first stamp at or after `from` whose line holds fragment; -1 when none.
qint64 stampOf(const QString& fragment, qint64 from)
{
    for (const Stamp& s : g_stamps)
        if (s.ns >= from && s.line.contains(fragment))
            return s.ns;
    return -1;
}

// Order matters in a list of these: each step is timed from the end of the last one found before
// it.
struct Step {
    const char* name;
    const char* endMarker;  // log fragment that ends the step; nullptr = the call's return
};

void record(std::map<std::string, std::vector<double>>& out, const std::vector<Step>& steps, qint64 begin, qint64 end)
{
    qint64 previous = begin;
    for (const Step& step : steps) {
        const qint64 at = step.endMarker ? stampOf(step.endMarker, previous) : end;
        // A marker that was not logged gives no sample and leaves previous where it was, so its
        // time falls to the next step found. With begin at 0, the first marker at 5 ms, the second
        // absent and the third at 12 ms, the first step gets 5 and the third 7.
        if (at < 0)
            continue;
        out[step.name].push_back(double(at - previous) / 1e6);
        previous = at;
    }
    // Taken from the call's bounds, so it holds even when markers are missing.
    out["= total"].push_back(double(end - begin) / 1e6);
}

void report(const char* title, const std::map<std::string, std::vector<double>>& samples, const std::vector<Step>& order)
{
    std::printf("\n%s (ms)\n%-34s %9s %9s %9s\n", title, "step", "median", "p90", "max");
    auto line = [](const std::string& name, std::vector<double> v) {
        // The indexing and v.back() below need at least one sample.
        if (v.empty())
            return;
        std::sort(v.begin(), v.end());
        // Whole-number indexes into the sorted copy: 20 samples give v[10] as median and v[18] as
        // p90, and a single sample gives v[0] for all three columns.
        std::printf("%-34s %9.2f %9.2f %9.2f\n", name.c_str(), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back());
    };
    // Walks the step list because the map would give the steps in alphabetical order.
    for (const Step& step : order)
        if (auto it = samples.find(step.name); it != samples.end())
            line(it->first, it->second);
    if (auto it = samples.find("= total"); it != samples.end())
        line(it->first, it->second);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number reads as 0 and is raised to one iteration.
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    QTemporaryDir root;
    AppPaths::setRoot(root.path());
    const QString appDir = root.path() + "/app";
    QDir().mkpath(appDir + "/data/ozm-rt");
    if (!QFile::copy(QStringLiteral(OZM_STANDIN_FULL_PATH), appDir + "/ozmcore.dll")) {
        std::fprintf(stderr, "cannot copy the stand-in core\n");
        return 1;
    }
    OzmCore core;
    core.setApplicationDir(appDir);
    ServiceSlot<OzmCore>::setOverride(&core);

    // Started before the sink is set, because the sink reads it for every line.
    g_clock.start();
    Log::setSink([](const QString& line) { g_stamps.push_back({g_clock.nsecsElapsed(), line}); });
    const CommandRunner::Backend platform = CommandRunner::platformBackend();
    CommandRunner::setBackend([platform](const QString& program, const QStringList& arguments) {
        // Lower case makes different spellings of a program share one count, and the lookup of
        // "reg" below relies on it.
        ++g_commands[program.toLower().toStdString()];
        return platform ? platform(program, arguments) : std::nullopt;
    });
    int mostRegPerConnect = 0;
    QString lastConnectCommands, lastDisconnectCommands;

    ServerNode node;
    node.name = "bench";
    node.protocol = "trojan";
    node.address = "127.0.0.1";
    node.port = 443;
    node.credential = QStringLiteral("bench-password");

    // The markers stand in the order they are expected in the log. Rewording one of these log
    // messages drops its step from the report without an error.
    const std::vector<Step> connectSteps = {
        {"library load + set-up", "connect() start:"},
        {"tessel + port checks", "Local proxy ports locked"},
        {"rules + configuration document", "[RustCore] Node: "},
        {"core start (private file, worker)", "[OzmCore] startFromFile("},
        {"health wait (SOCKS probe)", "Health check passed"},
        {"system proxy (reg snapshot+apply)", "Connected successfully"},
        {"rest (broadcast, traffic start)", nullptr},
    };
    const std::vector<Step> disconnectSteps = {
        {"proxy restore (reg writes)", "teardownActiveDesktopNetworking finished"},
        {"core stop (worker)", "[RustCore] stop() -> "},
        {"rest (log bridge, state, traffic)", nullptr},
    };
    std::map<std::string, std::vector<double>> first, connects, disconnects;

    RustCore service(&core);
    for (int i = 0; i < iterations; ++i) {
        // New ports for each cycle, set before the clears and the first clock reading so that this
        // work is not counted in the connect.
        QCoro::waitFor(SettingsService::instance().setLocalProxyPorts(freePort(), freePort()));
        g_stamps.clear();
        g_commands.clear();
        const qint64 begin = g_clock.nsecsElapsed();
        const bool ok = QCoro::waitFor(service.connect(node, RouteMode::global));
        const qint64 end = g_clock.nsecsElapsed();
        if (!ok) {
            std::fprintf(stderr, "connect failed: %s\n", qPrintable(service.lastErrorMessage().value_or("?")));
            return 1;
        }
        // The first connect is kept apart because it includes the library load; with one
        // iteration, connects stays empty.
        record(i == 0 ? first : connects, connectSteps, begin, end);
        mostRegPerConnect = std::max(mostRegPerConnect, g_commands["reg"]);
        lastConnectCommands = commandCounts();

        // The connect's counts have been read by now, so the map can start over for the
        // disconnect.
        g_commands.clear();
        const qint64 dBegin = g_clock.nsecsElapsed();
        QCoro::waitFor(service.disconnect());
        const qint64 dEnd = g_clock.nsecsElapsed();
        record(disconnects, disconnectSteps, dBegin, dEnd);
        lastDisconnectCommands = commandCounts();
    }
    Log::setSink({});
    CommandRunner::setBackend({});

    std::printf("engine_connect_bench: %d connect/disconnect cycles against the stand-in core\n", iterations);
    report("first connect (library not yet loaded)", first, connectSteps);
    if (!connects.empty())
        report("connect -> connected (library loaded)", connects, connectSteps);
    report("disconnect -> restored", disconnects, disconnectSteps);
    // These counts are from the last cycle only, while the reg figure below is the highest over
    // all cycles.
    std::printf("\ncommands (process starts on Windows) per connect: %s; per disconnect: %s\n",
                qPrintable(lastConnectCommands), qPrintable(lastDisconnectCommands));
    std::printf("most reg commands in one connect: %d (goal <= 3) %s\n", mostRegPerConnect,
                mostRegPerConnect <= 3 ? "met" : "MISSED");
    // The slot holds a pointer to the local core, so it is cleared before core is destroyed.
    ServiceSlot<OzmCore>::setOverride(nullptr);
    return 0;
}
