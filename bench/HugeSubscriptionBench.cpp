// A huge subscription in the real client: the client signs in with the demo account and its three nodes, the
// local panel then serves N realistic nodes (its `sub_nodes` switch) and the list is refreshed, loaded and
// painted; then a full latency test runs over all of them. Measured per run:
//   - the longest stall of the interface thread, while the list loads and while the latency test runs: a
//     second automation connection asks the client's main thread a trivial question every millisecond (the
//     automation server answers on that thread), and the longest wait for an answer is the longest time the
//     thread did nothing else;
//   - the time from the refresh tap to the first frame rendered after the list holds all N nodes;
//   - the resident memory once the list has settled, and after the test; the memory per node is the growth
//     over the same client with the three demo nodes, divided by N, and the growth the test
//     leaves over the settled list, divided by N (goals: at most 1.5 KB a node, and 0.3 KB more after a test);
//   - the peak resident memory from the refresh tap to the settled list, and during the test (the kernel's
//     high-water mark, reset before each), against the settled figure that follows it.
// A count given more than once is run that many times, and the figures of its runs are summed up as min /
// median / max; a run that fails is counted and the others go on.
// The client runs on the core VABRIX_BENCH_CORE names when it is set (the panel and this process do not).
// VABRIX_BENCH_CLIENT_WRAPPER, when set, is a command that runs the client (a heap profiler).
//
//   huge_subscription_bench [nodes ...]     (default: 10000 100000; e.g. 100000 100000 100000 for three runs)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <sched.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include "BenchSupport.h"

namespace {

using namespace std::chrono_literals;
using namespace bench;

constexpr auto kStartLimit = 60s;
constexpr auto kListLimit = 300s;     // sign-in to a full list, however slow the client is
constexpr auto kTestLimit = 900s;     // a latency test over every node
constexpr auto kSettle = 2000ms;      // idle time before memory is read
constexpr qint64 kSteadyKiB = 256;    // a resident set that grew less than this in a second is steady
constexpr auto kSettleLimit = 20s;
constexpr const char* kFrameLine = "Frame rendered";

// The kernel's high-water mark of the resident set (VmHWM), -1 when it cannot be read; resetPeakRss starts it
// again from the current resident set.
qint64 peakRssKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

bool resetPeakRss(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// The resident set once it has stopped growing.
qint64 settledRssKiB(qint64 pid)
{
    return waitForSteadyMemory(pid, kSettle, kSteadyKiB, kSettleLimit);
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

using Panel = LocalPanel;

struct Result {
    int nodes = 0;
    double listMs = -1;        // refresh tap to the first frame with the full list
    double loadStallMs = -1;   // longest stall from the tap to the settled list
    double loadStallCpuMs = -1;  // the client's CPU time (all its threads) over that stall
    qint64 listRssKiB = -1;
    qint64 baseRssKiB = -1;    // the same client with the three demo nodes
    double testMs = -1;
    double testStallMs = -1;   // longest stall during the latency test
    double testStallCpuMs = -1;
    qint64 testRssKiB = -1;
    qint64 loadPeakKiB = -1;   // high-water mark from the refresh tap to the settled list
    qint64 testPeakKiB = -1;   // high-water mark during the latency test
};

class Client {
public:
    Client(const Panel& panel, int core)
    {
        m_socketName = "vabrix-huge-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
        // The local proxy on free ports: the defaults may be held by something else on the machine.
        QDir().mkpath(m_home.path() + "/support");
        QFile prefs(m_home.path() + "/support/preferences.json");
        if (prefs.open(QIODevice::WriteOnly))
            prefs.write(QStringLiteral("{\"settings_local_socks_port\":%1,\"settings_local_http_port\":%2}")
                            .arg(freePort())
                            .arg(freePort())
                            .toUtf8());
        prefs.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_LOGGING_RULES", "qt.scenegraph.time.renderloop=true");
        env.insert("QT_MESSAGE_PATTERN", "%{time boot} %{message}");
        env.insert("VABRIX_HOME", m_home.path());
        env.insert("VABRIX_API_BASE_URLS", panel.url());
        env.insert("VABRIX_EXTRA_CA_FILE", panel.caFile());
        env.insert("VABRIX_AUTOMATION", m_socketName);
        env.insert("VABRIX_QUIET_LOG", "1");
        m_process.setProcessEnvironment(env);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        if (core >= 0)
            m_process.setChildProcessModifier([core] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(core, &set);
                sched_setaffinity(0, sizeof set, &set);
            });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] { readLog(); });
        m_clock.start();
        // A heap profiler may run the client (VABRIX_BENCH_CLIENT_WRAPPER="heaptrack -o <file>"): the figures
        // are then the wrapper's, and only the profile counts.
        const QStringList wrapper = qEnvironmentVariable("VABRIX_BENCH_CLIENT_WRAPPER").split(u' ', Qt::SkipEmptyParts);
        if (wrapper.isEmpty())
            m_process.start(QString::fromUtf8(VABRIX_EXECUTABLE), {});
        else
            m_process.start(wrapper.first(), wrapper.mid(1) << QString::fromUtf8(VABRIX_EXECUTABLE));
    }
    ~Client()
    {
        if (m_process.state() != QProcess::NotRunning) {
            if (m_socket.state() == QLocalSocket::ConnectedState)
                ask("{\"cmd\":\"quit\"}");
            if (!m_process.waitForFinished(20000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }
    bool connect()
    {
        return spinUntil([&] {
            m_socket.connectToServer(m_socketName);
            return m_socket.waitForConnected(20) || m_process.state() == QProcess::NotRunning;
        }, kStartLimit, 1ms) && m_socket.state() == QLocalSocket::ConnectedState;
    }
    QString socketName() const { return m_socketName; }
    QByteArray ask(const QByteArray& command, std::chrono::milliseconds limit = 600s)
    {
        m_socket.write(command + '\n');
        m_socket.flush();
        if (!spinUntil([&] { return m_socket.canReadLine(); }, limit, 1ms))
            return {};
        return m_socket.readLine().trimmed();
    }
    bool visible(const char* object, std::chrono::milliseconds limit)
    {
        const QByteArray find = QByteArray("{\"cmd\":\"find\",\"object\":\"") + object + "\"}";
        return spinUntil([&] { return ask(find).contains("\"ok\":true"); }, limit, 20ms);
    }
    // One property of the home page (through "home.<name>"), as the text of its JSON value.
    QByteArray home(const char* property)
    {
        const QByteArray reply =
            ask(QByteArray("{\"cmd\":\"get\",\"object\":\"homePage\",\"property\":\"home.") + property + "\"}");
        const int at = reply.indexOf("\"value\":");
        return at < 0 ? QByteArray() : reply.mid(at + 8).split(',').first().split('}').first();
    }
    double sinceStartMs() const { return m_clock.nsecsElapsed() / 1e6; }
    // The first frame rendered after `afterMs` (ms since the start), waiting for it; -1 when none came.
    double frameAfter(double afterMs)
    {
        const auto find = [&] { return std::find_if(m_frames.begin(), m_frames.end(), [&](double f) { return f > afterMs; }); };
        spinUntil([&] { return find() != m_frames.end() || m_process.state() == QProcess::NotRunning; }, 30s, 1ms);
        const auto at = find();
        return at == m_frames.end() ? -1 : *at;
    }
    qint64 pid() const { return m_process.processId(); }
    QByteArray logTail() const { return m_log.right(3000); }

private:
    void readLog()
    {
        m_partial += m_process.readAllStandardError();
        qsizetype end;
        while ((end = m_partial.indexOf('\n')) >= 0) {
            const QByteArray line = m_partial.left(end);
            m_partial.remove(0, end + 1);
            if (!line.contains(kFrameLine)) {
                m_log += line + '\n';
                if (m_log.size() > 1'000'000)
                    m_log = m_log.right(100'000);
                continue;
            }
            bool ok = false;
            const double stampMs = line.trimmed().split(' ').first().toDouble(&ok) * 1000.0;
            if (ok)
                m_frames.push_back(stampMs - double(m_clock.msecsSinceReference()));
        }
    }

    QTemporaryDir m_home;
    QString m_socketName;
    QProcess m_process;
    QLocalSocket m_socket;
    QElapsedTimer m_clock;
    QByteArray m_log;
    QByteArray m_partial;
    std::vector<double> m_frames;
};

// Signs in with the three demo nodes, lets the window settle, then has the panel serve `nodes` and refreshes
// the list: what is measured is the subscription's way to the painted list, not the signed-in window's own
// build-up (which the sign-in stall line shows for reference).
std::optional<Result> run(Panel& panel, int nodes, int core, double* signInStallMs)
{
    if (!panel.control("{\"sub_nodes\":null}")) {
        std::fprintf(stderr, "the panel refused its switches\n");
        return std::nullopt;
    }
    Client client(panel, core);
    if (!client.connect() || !client.visible("submitButton", kStartLimit)) {
        std::fprintf(stderr, "the client did not reach the sign-in screen:\n%s\n", client.logTail().constData());
        return std::nullopt;
    }
    StallProbe probe;
    if (!probe.connect(client.socketName(), client.pid())) {
        std::fprintf(stderr, "the stall probe could not connect\n");
        return std::nullopt;
    }
    Result r;
    r.nodes = nodes;
    client.ask(R"({"cmd":"type","object":"emailField","text":"demo@vabrix.test"})");
    client.ask(R"({"cmd":"type","object":"passwordField","text":"demo-password-1"})");
    spin(500ms);
    probe.reset();
    client.ask(R"({"cmd":"tap","object":"submitButton"})");
    if (!spinUntil([&] { return client.home("nodeCount").toInt() == 3; }, kListLimit, 20ms)) {
        std::fprintf(stderr, "the demo list never showed:\n%s\n", client.logTail().constData());
        return std::nullopt;
    }
    const qint64 baseRss = settledRssKiB(client.pid());
    if (signInStallMs)
        *signInStallMs = probe.longestMs();

    if (!panel.control(QByteArray("{\"sub_nodes\":") + QByteArray::number(nodes) + "}")) {
        std::fprintf(stderr, "the panel refused the node count\n");
        return std::nullopt;
    }
    probe.reset();
    const bool peakReset = resetPeakRss(client.pid());
    const double tapMs = client.sinceStartMs();
    client.ask(R"({"cmd":"tap","object":"refreshNodesButton"})");
    double fullMs = -1;
    // A refresh that ends (the list no longer loading, once it was) without the new list has failed: said at
    // once, with the client's log, rather than after the whole limit.
    bool wasLoading = false, endedWithout = false;
    const bool full = spinUntil([&] {
        if (client.home("nodeCount").toInt() == nodes) {
            fullMs = client.sinceStartMs();
            return true;
        }
        const bool loading = client.home("loadingNodes") == "true";
        // The list may have come between the two questions: it is looked at once more before the refresh
        // counts as ended without it.
        if (wasLoading && !loading && client.home("nodeCount").toInt() == nodes) {
            fullMs = client.sinceStartMs();
            return true;
        }
        endedWithout = wasLoading && !loading;
        wasLoading = wasLoading || loading;
        return endedWithout;
    }, kListLimit, 20ms) && !endedWithout;
    if (!full) {
        std::fprintf(stderr, "%s %d nodes (it holds %s):\n%s\n",
                     endedWithout ? "the refresh ended without the list of" : "the list never held", nodes,
                     client.home("nodeCount").constData(), client.logTail().constData());
        return std::nullopt;
    }
    const double frame = client.frameAfter(fullMs);
    r.listMs = frame < 0 ? -1 : frame - tapMs;
    r.listRssKiB = settledRssKiB(client.pid());
    r.loadPeakKiB = peakReset ? peakRssKiB(client.pid()) : -1;
    r.baseRssKiB = baseRss;
    r.loadStallMs = probe.longestMs();
    r.loadStallCpuMs = probe.longestCpuMs();

    spin(500ms);
    probe.reset();
    const bool testPeakReset = resetPeakRss(client.pid());
    const double startMs = client.sinceStartMs();
    client.ask(R"({"cmd":"tap","object":"testLatencyButton"})");
    spinUntil([&] { return client.home("testingLatency") == "true"; }, 30s, 5ms);
    const bool ended = spinUntil([&] { return client.home("testingLatency") == "false"; }, kTestLimit, 50ms);
    if (!ended) {
        std::fprintf(stderr, "the latency test did not end:\n%s\n", client.logTail().constData());
        return std::nullopt;
    }
    r.testMs = client.sinceStartMs() - startMs;
    r.testStallMs = probe.longestMs();
    r.testStallCpuMs = probe.longestCpuMs();
    r.testRssKiB = settledRssKiB(client.pid());
    r.testPeakKiB = testPeakReset ? peakRssKiB(client.pid()) : -1;
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::max(1, atoi(argv[i])));
    if (counts.empty())
        counts = {10'000, 100'000};
    const int core = qEnvironmentVariableIsSet("VABRIX_BENCH_CORE") ? qEnvironmentVariable("VABRIX_BENCH_CORE").toInt() : -1;
    Panel panel;
    if (!panel.start()) {
        std::fprintf(stderr, "the local panel did not start\n");
        return 1;
    }
    bool met = true;
    std::map<int, std::vector<Result>> byCount;
    std::map<int, int> tried;
    for (int n : counts) {
        ++tried[n];
        double signInStall = -1;
        const std::optional<Result> r = run(panel, n, core, &signInStall);
        if (!r) {
            std::printf("%d nodes: run %d FAILED (above)\n", n, tried[n]);
            std::fflush(stdout);
            met = false;
            continue;
        }
        byCount[n].push_back(*r);
        const double perNode = double(r->listRssKiB - r->baseRssKiB) * 1024.0 / double(n);
        std::printf("%d nodes%s:\n", n, core >= 0 ? QStringLiteral(" (client on core %1)").arg(core).toUtf8().constData() : "");
        std::printf("  (sign-in with 3 nodes: longest stall %.1f ms, RSS %.1f MiB)\n", signInStall, r->baseRssKiB / 1024.0);
        std::printf("  refresh to the painted list       %9.0f ms\n", r->listMs);
        std::printf("  longest stall while loading       %9.1f ms  (client CPU %.1f ms in it)\n", r->loadStallMs,
                    r->loadStallCpuMs);
        std::printf("  RSS with the list                 %9.1f MiB  (%.0f bytes a node)\n", r->listRssKiB / 1024.0, perNode);
        std::printf("  peak RSS while loading            %9.1f MiB  (%.2f x settled)\n", r->loadPeakKiB / 1024.0,
                    double(r->loadPeakKiB) / double(r->listRssKiB));
        std::printf("  latency test                      %9.0f ms\n", r->testMs);
        std::printf("  longest stall during the test     %9.1f ms  (client CPU %.1f ms in it)\n", r->testStallMs,
                    r->testStallCpuMs);
        const double testPerNode = double(r->testRssKiB - r->listRssKiB) * 1024.0 / double(n);
        std::printf("  RSS after the test                %9.1f MiB  (%.0f bytes a node more)\n", r->testRssKiB / 1024.0,
                    testPerNode);
        std::printf("  peak RSS during the test          %9.1f MiB  (%.2f x settled)\n", r->testPeakKiB / 1024.0,
                    double(r->testPeakKiB) / double(r->testRssKiB));
        const double longest = std::max(r->loadStallMs, r->testStallMs);
        std::printf("  goal: no stall over 100 ms        %s (longest %.1f ms)\n", longest <= 100 ? "met" : "MISSED", longest);
        const double peakRatio = std::max(double(r->loadPeakKiB) / double(r->listRssKiB), double(r->testPeakKiB) / double(r->testRssKiB));
        std::printf("  goal: peak <= 1.5 x settled       %s (%.2f x)\n", peakRatio <= 1.5 ? "met" : "MISSED", peakRatio);
        std::printf("  goal: <= 1536 bytes a node        %s (%.0f)\n", perNode <= 1536 ? "met" : "MISSED", perNode);
        std::printf("  goal: test adds <= 307 a node     %s (%.0f)\n", testPerNode <= 307 ? "met" : "MISSED", testPerNode);
        met = met && longest <= 100 && peakRatio <= 1.5 && perNode <= 1536 && testPerNode <= 307;
        std::fflush(stdout);
    }
    for (const auto& [n, runs] : byCount) {
        if (tried[n] < 2)
            continue;
        const auto line = [&runs](const char* what, const std::function<double(const Result&)>& figure, const char* unit) {
            std::vector<double> v;
            for (const Result& r : runs)
                v.push_back(figure(r));
            std::sort(v.begin(), v.end());
            if (unit[0] == 'x')
                std::printf("  %-34s %9.2f / %9.2f / %9.2f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
            else
                std::printf("  %-34s %9.1f / %9.1f / %9.1f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
        };
        std::printf("%d nodes, %zu of %d runs got the whole list; min / median / max:\n", n, runs.size(), tried[n]);
        line("refresh to the painted list", [](const Result& r) { return r.listMs; }, "ms");
        line("longest stall while loading", [](const Result& r) { return r.loadStallMs; }, "ms");
        line("longest stall during the test", [](const Result& r) { return r.testStallMs; }, "ms");
        line("  client CPU in the load's stall", [](const Result& r) { return r.loadStallCpuMs; }, "ms");
        line("  client CPU in the test's stall", [](const Result& r) { return r.testStallCpuMs; }, "ms");
        line("bytes a node", [n](const Result& r) { return double(r.listRssKiB - r.baseRssKiB) * 1024.0 / double(n); }, "B");
        line("bytes a node the test adds", [n](const Result& r) { return double(r.testRssKiB - r.listRssKiB) * 1024.0 / double(n); },
             "B");
        line("RSS with the list", [](const Result& r) { return r.listRssKiB / 1024.0; }, "MiB");
        line("peak RSS while loading", [](const Result& r) { return r.loadPeakKiB / 1024.0; }, "MiB");
        line("peak / settled while loading", [](const Result& r) { return double(r.loadPeakKiB) / double(r.listRssKiB); }, "x");
        line("RSS after the test", [](const Result& r) { return r.testRssKiB / 1024.0; }, "MiB");
        line("peak / settled during the test", [](const Result& r) { return double(r.testPeakKiB) / double(r.testRssKiB); }, "x");
        line("latency test", [](const Result& r) { return r.testMs; }, "ms");
    }
    return met ? 0 : 3;
}
