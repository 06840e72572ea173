// Cold start to the first frame and idle memory of the client at the sign-in screen, against two windows
// of the same size that this file also builds, as startup_bare_window: a bare Qt Quick window (a rectangle
// and a text) and the same window with two Quick Controls text fields and a button (the "controls window",
// what a sign-in form costs with the stock controls). Every run is a new process against the local panel.
// The client is measured twice a round: as a new install (a new, empty home folder) and as a returning user
// (the same home folder every round, set up by a start before the first round: its preferences, keys and
// caches are there). Each round runs the four once, in an order that turns round by round, so that a change
// in the machine's load weighs on all alike, and the ratios are taken within a round (paired).
// With VABRIX_BENCH_CORE set, the four run on that one core (the panel and this process do not).
//
//   startup_bench [runs]            (default 7; one more of each first, to warm the file cache, not counted)
//   startup_bench idle [rounds]     idle CPU instead (default 3 rounds; see "idle CPU" below)
//
// First held frame: from starting the process to its first frame. All three are started with the scene
// graph's render-loop timing log on and a message pattern that stamps each line with the monotonic clock
// this process measures with; the stamp of the first "Frame rendered" line is that moment (in the client
// the gate still holds the content back). The stamp is taken where the line is written, so neither the
// pipe nor this event loop's waits (on the automation socket) delay it.
// First visible frame: the client's content (the splash) is shown once the gate releases it. Whether it is
// shown is asked over the automation socket as often as it answers; the first frame the client rendered
// after the last answer "not shown" is the first visible one. The other windows show what they have from
// the first frame.
// Sign-in: the client's time until the sign-in button is there (asked over the same socket).
// Memory: the resident set (Rss) and the proportional set (Pss) of /proc/<pid>/smaps_rollup once the
// screen has been idle for kSettle and its resident set has stopped growing. The goals are in resident
// memory: the PSS moves with whatever else maps Qt on the machine.
// Sign-in stall: once its memory is read, the new install signs in with the demo account, and a second
// automation connection asks the client's interface thread a question that costs it nothing ("window") as
// soon as the last answer came; the longest wait for an answer from the tap until the signed-in window has
// its three nodes and has settled is the longest time that thread did nothing else. It is printed for every
// sign-in (with when it began, in ms after the tap), since one long stall in many runs is what it is for.
#ifdef STARTUP_BARE_WINDOW

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int width = args.size() > 2 ? args[1].toInt() : 1000;
    const int height = args.size() > 2 ? args[2].toInt() : 700;
    const bool controls = args.size() > 3 && args[3] == QLatin1String("controls");
    const bool animated = args.size() > 3 && args[3] == QLatin1String("animated");
    QQmlApplicationEngine engine;
    if (animated)
        // The idle benchmark's second floor: the bare window with one thing always moving, a turning disc.
        engine.loadData(QStringLiteral(R"(import QtQuick
Window {
    width: %1; height: %2; visible: true
    Rectangle {
        anchors.fill: parent
        color: "#f3f4f6"
        Text { anchors.centerIn: parent; text: "Sign in"; font.pixelSize: 24 }
        Rectangle {
            x: 40; y: 40; width: 240; height: 240; radius: 120
            gradient: Gradient {
                GradientStop { position: 0; color: "#7c3aed" }
                GradientStop { position: 1; color: "#22d3ee" }
            }
            NumberAnimation on rotation { from: 0; to: 360; duration: 20000; loops: Animation.Infinite }
        }
    }
})").arg(width).arg(height).toUtf8());
    else if (!controls)
        engine.loadData(QStringLiteral(R"(import QtQuick
Window {
    width: %1; height: %2; visible: true
    Rectangle {
        anchors.fill: parent
        color: "#f3f4f6"
        Text { anchors.centerIn: parent; text: "Sign in"; font.pixelSize: 24 }
    }
})").arg(width).arg(height).toUtf8());
    else
        engine.loadData(QStringLiteral(R"(import QtQuick
import QtQuick.Controls.Basic
Window {
    width: %1; height: %2; visible: true
    Rectangle {
        anchors.fill: parent
        color: "#f3f4f6"
        Column {
            anchors.centerIn: parent
            spacing: 12
            Text { text: "Sign in"; font.pixelSize: 24 }
            TextField { width: 360; placeholderText: "E-mail" }
            TextField { width: 360; placeholderText: "Password"; echoMode: TextInput.Password }
            Button { width: 360; text: "Sign in" }
        }
    }
})").arg(width).arg(height).toUtf8());
    if (engine.rootObjects().isEmpty() || !qobject_cast<QQuickWindow*>(engine.rootObjects().first()))
        return 1;
    return app.exec();
}

#else

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include <sched.h>
#include <time.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include "BenchSupport.h"

namespace {

using namespace std::chrono_literals;
using namespace bench;

constexpr auto kSettle = 2000ms;          // idle time before memory is read
constexpr auto kSettleLimit = 15s;        // ... and at most this long while it still grows
constexpr qint64 kSteadyKiB = 128;        // a resident set that grew less than this in a second is steady
constexpr auto kStartLimit = 60s;         // a start that takes longer is a failed run
constexpr const char* kFrameLine = "Frame rendered";  // the render loop's timing line, any loop
constexpr auto kSignInLimit = 120s;       // the tap to the signed-in window's three nodes

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

qint64 pssKiB(qint64 pid) { return rollupKiB(pid, {"Pss:"}); }

// The pages no other process shares: unlike the PSS, not moved by how many other Qt processes the machine runs.
qint64 privateKiB(qint64 pid) { return rollupKiB(pid, {"Private_Clean:", "Private_Dirty:"}); }

QByteArray ask(QLocalSocket& socket, const QByteArray& command)
{
    socket.write(command + '\n');
    socket.flush();
    if (!spinUntil([&] { return socket.canReadLine(); }, 5000ms, 1ms))
        return {};
    return socket.readLine().trimmed();
}

// Reads one integer property of an object over the automation socket.
int askInt(QLocalSocket& socket, const char* object, const char* property)
{
    const QByteArray reply =
        ask(socket, QByteArray(R"({"cmd":"get","object":")") + object + R"(","property":")" + property + R"("})");
    const int at = reply.indexOf("\"value\":");
    return at < 0 ? 0 : reply.mid(at + 8).split(',').first().split('}').first().toInt();
}

struct Sample {
    double firstFrameMs = -1;
    double visibleMs = -1;  // the first frame that shows content
    double signInMs = -1;  // client only
    qint64 pss = -1;
    qint64 rss = -1;
    qint64 priv = -1;
    int width = 0, height = 0;  // client only
    double signInStallMs = -1;  // the longest stall from the sign-in tap to the settled signed-in window
    double signInStallAtMs = -1;  // when it began, after the tap
    double signInStallCpuMs = -1;  // the client's CPU time (all its threads) over that stall
};

// Memory once the screen is idle: after kSettle, and then as long as the resident set still grows (work
// the screen started, such as a first request to the panel, may end later on a busy machine).
void readMemory(qint64 pid, Sample& s)
{
    waitForSteadyMemory(pid, kSettle, kSteadyKiB, kSettleLimit);
    s.pss = pssKiB(pid);
    s.rss = rssKiB(pid);
    s.priv = privateKiB(pid);
}

// Starts a process and stops it when done; collects the stamps of the frames it renders (ms since its
// start, from the stamp each log line carries).
class Run {
public:
    Run(const QString& program, const QStringList& args, const QProcessEnvironment& env)
    {
        m_process.setProgram(program);
        m_process.setArguments(args);
        m_process.setProcessEnvironment(env);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        const int core = env.value(QStringLiteral("VABRIX_BENCH_CORE"), QStringLiteral("-1")).toInt();
        if (core >= 0)
            m_process.setChildProcessModifier([core] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(core, &set);
                sched_setaffinity(0, sizeof set, &set);
            });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] { readLog(); });
        m_clock.start();
        m_process.start();
    }
    ~Run()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }
    bool awaitFirstFrame()
    {
        return spinUntil([&] { return !m_frames.empty() || ended(); }, kStartLimit, 1ms) && !m_frames.empty();
    }
    bool ended() const { return m_process.state() == QProcess::NotRunning; }
    // The first frame rendered after `afterMs`, waiting for it when it has not come yet; -1 when none came.
    double frameAfter(double afterMs)
    {
        const auto find = [&] { return std::find_if(m_frames.begin(), m_frames.end(), [&](double f) { return f > afterMs; }); };
        spinUntil([&] { return find() != m_frames.end() || ended(); }, kStartLimit, 1ms);
        const auto at = find();
        return at == m_frames.end() ? -1 : *at;
    }
    double firstFrameMs() const { return m_frames.empty() ? -1 : m_frames.front(); }
    double sinceStartMs() const { return m_clock.nsecsElapsed() / 1e6; }
    qint64 pid() const { return m_process.processId(); }
    QByteArray log() const { return m_log; }

private:
    // A frame line reads "<seconds>.<milliseconds> Frame rendered ...", the stamp from the same clock as m_clock.
    void readLog()
    {
        m_partial += m_process.readAllStandardError();
        qsizetype end;
        while ((end = m_partial.indexOf('\n')) >= 0) {
            const QByteArray line = m_partial.left(end);
            m_partial.remove(0, end + 1);
            m_log += line + '\n';
            if (!line.contains(kFrameLine))
                continue;
            bool ok = false;
            const double stampMs = line.trimmed().split(' ').first().toDouble(&ok) * 1000.0;
            if (ok)
                m_frames.push_back(stampMs - double(m_clock.msecsSinceReference()));
        }
    }

    QProcess m_process;
    QElapsedTimer m_clock;
    QByteArray m_log;
    QByteArray m_partial;
    std::vector<double> m_frames;
};

// The same for all three: offscreen, the render loop's frame lines on, every line stamped with the
// monotonic clock in seconds and milliseconds (what QElapsedTimer reads here).
QProcessEnvironment baseEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_LOGGING_RULES", "qt.scenegraph.time.renderloop=true");
    env.insert("QT_MESSAGE_PATTERN", "%{time boot} %{message}");
    return env;
}

// Signs in with the demo account and measures the longest stall of the interface thread until the signed-in
// window holds the demo's three nodes and its memory has settled; false when it does not get there.
bool signInAndProbe(Run& run, const QString& socketName, Sample& s)
{
    QLocalSocket socket;
    socket.connectToServer(socketName);
    if (!socket.waitForConnected(5000))
        return false;
    StallProbe probe;
    if (!probe.connect(socketName, run.pid()))
        return false;
    ask(socket, R"({"cmd":"type","object":"emailField","text":"demo@vabrix.test"})");
    ask(socket, R"({"cmd":"type","object":"passwordField","text":"demo-password-1"})");
    spin(300ms);
    probe.reset();
    ask(socket, R"({"cmd":"tap","object":"submitButton"})");
    const bool listed = spinUntil([&] {
        const QByteArray reply = ask(socket, R"({"cmd":"get","object":"homePage","property":"home.nodeCount"})");
        return reply.contains(R"("value":3)") || run.ended();
    }, kSignInLimit, 20ms) && !run.ended();
    if (!listed)
        return false;
    waitForSteadyMemory(run.pid(), kSettle, kSteadyKiB, kSettleLimit);
    s.signInStallMs = probe.longestMs();
    s.signInStallAtMs = probe.longestAtMs();
    s.signInStallCpuMs = probe.longestCpuMs();
    return true;
}

// A new install when `homeFolder` is empty, else a returning user of that home folder. With `signingIn`
// the new install signs in once its memory is read.
std::optional<Sample> runClient(const QString& panelUrl, const QString& caFile, const QString& homeFolder = {},
                                bool signingIn = false)
{
    QTemporaryDir fresh;
    const QString home = homeFolder.isEmpty() ? fresh.path() : homeFolder;
    const QString socketName = "vabrix-bench-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QProcessEnvironment env = baseEnvironment();
    env.insert("VABRIX_HOME", home);
    env.insert("VABRIX_API_BASE_URLS", panelUrl);
    env.insert("VABRIX_EXTRA_CA_FILE", caFile);
    env.insert("VABRIX_AUTOMATION", socketName);
    env.insert("VABRIX_QUIET_LOG", "1");
    Run run(QString::fromUtf8(VABRIX_EXECUTABLE), {}, env);
    // Connected before the first frame (the client listens before it starts its gate), so that asking
    // whether the content is shown can start at once after the first frame; asked only from then on, so
    // that the asking does not weigh on the start-up itself.
    QLocalSocket socket;
    const bool connected = spinUntil([&] {
        socket.connectToServer(socketName);
        return socket.waitForConnected(10) || run.ended();
    }, kStartLimit, 1ms) && socket.state() == QLocalSocket::ConnectedState;
    if (!connected || !run.awaitFirstFrame()) {
        std::fprintf(stderr, "the client %s:\n%s\n", connected ? "showed no first frame" : "never opened its automation socket",
                     run.log().right(2000).constData());
        return std::nullopt;
    }
    Sample s;
    s.firstFrameMs = run.firstFrameMs();
    double hiddenAtMs = -1;  // when the last answer "not shown" came
    const bool shown = spinUntil([&] {
        const bool yes = ask(socket, R"({"cmd":"find","object":"rootContent"})").contains(R"("ok":true)");
        if (!yes)
            hiddenAtMs = run.sinceStartMs();
        return yes;
    }, kStartLimit, 1ms);
    if (!shown || hiddenAtMs < 0) {
        std::fprintf(stderr, "the client %s:\n%s\n",
                     shown ? "showed its content before it could be asked" : "never showed its content",
                     run.log().right(2000).constData());
        return std::nullopt;
    }
    s.visibleMs = run.frameAfter(hiddenAtMs);
    if (s.visibleMs < 0) {
        std::fprintf(stderr, "the client rendered no frame with its content:\n%s\n", run.log().right(2000).constData());
        return std::nullopt;
    }
    const bool atSignIn = spinUntil([&] {
        return ask(socket, R"({"cmd":"find","object":"submitButton"})").contains(R"("ok":true)");
    }, kStartLimit);
    if (!atSignIn) {
        std::fprintf(stderr, "the client did not reach the sign-in screen:\n%s\n", run.log().right(2000).constData());
        return std::nullopt;
    }
    s.signInMs = run.sinceStartMs();
    s.width = askInt(socket, "rootWindow", "width");
    s.height = askInt(socket, "rootWindow", "height");
    socket.disconnectFromServer();
    readMemory(run.pid(), s);
    if (signingIn && !signInAndProbe(run, socketName, s)) {
        std::fprintf(stderr, "the client did not sign in:\n%s\n", run.log().right(2000).constData());
        return std::nullopt;
    }
    return s;
}

// The bare window, or with `controls` the controls window.
std::optional<Sample> runBare(int width, int height, bool controls = false)
{
    QStringList args{QString::number(width), QString::number(height)};
    if (controls)
        args << QStringLiteral("controls");
    Run run(QString::fromUtf8(BARE_WINDOW_EXECUTABLE), args, baseEnvironment());
    if (!run.awaitFirstFrame()) {
        std::fprintf(stderr, "the %s window showed no first frame:\n%s\n", controls ? "controls" : "bare",
                     run.log().right(2000).constData());
        return std::nullopt;
    }
    Sample s;
    s.firstFrameMs = run.firstFrameMs();
    s.visibleMs = s.firstFrameMs;
    readMemory(run.pid(), s);
    return s;
}

using Panel = LocalPanel;

// ---- idle CPU -----------------------------------------------------------------------------------
// `startup_bench idle [rounds]`: the share of one core that a window doing nothing uses, under Qt's software
// renderer, offscreen: the bare window kept still, the bare window with one turning disc, the client's
// sign-in screen and its signed-in window (the demo account, three nodes, not connected). The client is
// measured while it is the active window, then while another window has the activation, then minimised,
// then hidden. The four run one after another in an order that turns round by round.

constexpr auto kIdleSettle = 2000ms;  // after the screen is there (or a change of the window), before measuring
constexpr auto kIdleWindow = 4000ms;  // the span measured

// A process's CPU time (all its threads) in ms; -1 when it cannot be read.
double processCpuMs(qint64 pid)
{
    clockid_t clock;
    timespec ts{};
    if (clock_getcpuclockid(pid_t(pid), &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return -1;
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Percent of one core over kIdleWindow, after kIdleSettle.
double idleCpuPercent(qint64 pid)
{
    spin(kIdleSettle);
    QElapsedTimer wall;
    const double before = processCpuMs(pid);
    wall.start();
    spin(kIdleWindow);
    const double after = processCpuMs(pid);
    if (before < 0 || after < 0)
        return -1;
    return 100.0 * (after - before) / (double(wall.nsecsElapsed()) / 1e6);
}

// No frame log (it costs a line a frame), the software renderer named outright.
QProcessEnvironment idleEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QUICK_BACKEND", "software");
    env.remove("QT_LOGGING_RULES");
    return env;
}

double idleBare(int width, int height, bool animated)
{
    QStringList args{QString::number(width), QString::number(height)};
    if (animated)
        args << QStringLiteral("animated");
    Run run(QString::fromUtf8(BARE_WINDOW_EXECUTABLE), args, idleEnvironment());
    spin(1000ms);
    return run.ended() ? -1 : idleCpuPercent(run.pid());
}

struct IdleClient {
    double active = -1, inactive = -1, minimised = -1, hidden = -1;
};

std::optional<IdleClient> idleClient(const QString& panelUrl, const QString& caFile, bool signedIn)
{
    QTemporaryDir home;
    const QString socketName = "vabrix-bench-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QProcessEnvironment env = idleEnvironment();
    env.insert("VABRIX_HOME", home.path());
    env.insert("VABRIX_API_BASE_URLS", panelUrl);
    env.insert("VABRIX_EXTRA_CA_FILE", caFile);
    env.insert("VABRIX_AUTOMATION", socketName);
    env.insert("VABRIX_QUIET_LOG", "1");
    // Another build of the client (an earlier one, to set beside this) may be named through the environment.
    Run run(qEnvironmentVariable("VABRIX_BENCH_CLIENT", QString::fromUtf8(VABRIX_EXECUTABLE)), {}, env);
    QLocalSocket socket;
    const bool connected = spinUntil([&] {
        socket.connectToServer(socketName);
        return socket.waitForConnected(10) || run.ended();
    }, kStartLimit, 10ms) && socket.state() == QLocalSocket::ConnectedState;
    const bool atSignIn = connected && spinUntil([&] {
        return ask(socket, R"({"cmd":"find","object":"submitButton"})").contains(R"("ok":true)") || run.ended();
    }, kStartLimit, 20ms) && !run.ended();
    if (!atSignIn) {
        std::fprintf(stderr, "the client did not reach the sign-in screen:\n%s\n", run.log().right(2000).constData());
        return std::nullopt;
    }
    if (signedIn) {
        ask(socket, R"({"cmd":"type","object":"emailField","text":"demo@vabrix.test"})");
        ask(socket, R"({"cmd":"type","object":"passwordField","text":"demo-password-1"})");
        ask(socket, R"({"cmd":"tap","object":"submitButton"})");
        const bool listed = spinUntil([&] {
            return ask(socket, R"({"cmd":"get","object":"homePage","property":"home.nodeCount"})").contains(R"("value":3)")
                   || run.ended();
        }, kSignInLimit, 50ms) && !run.ended();
        if (!listed) {
            std::fprintf(stderr, "the client did not sign in:\n%s\n", run.log().right(2000).constData());
            return std::nullopt;
        }
        spin(1000ms);  // the toasts of the sign-in have gone
    }
    IdleClient c;
    const auto window = [&](const char* action) {
        ask(socket, QByteArray(R"({"cmd":"window","action":")") + action + R"("})");
    };
    c.active = idleCpuPercent(run.pid());
    window("deactivate");
    c.inactive = idleCpuPercent(run.pid());
    window("show");
    window("minimize");
    c.minimised = idleCpuPercent(run.pid());
    window("show");
    window("hide");
    c.hidden = idleCpuPercent(run.pid());
    return c;
}

int idleMain(int rounds)
{
    Panel panel;
    if (!panel.start()) {
        std::fprintf(stderr, "the local panel did not start\n");
        return 1;
    }
    constexpr int width = 1000, height = 700;
    enum Subject { still, animated, signIn, signedIn };
    std::vector<double> stillCpu, animatedCpu;
    std::vector<double> cpu[2][4];  // [sign-in, signed in][active, inactive, minimised, hidden]
    std::vector<double> vsAnimated[2];
    for (int i = 0; i < rounds; ++i) {
        double bare[2] = {-1, -1};
        std::optional<IdleClient> client[2];
        for (int k = 0; k < 4; ++k) {
            const int which = (i + k) % 4;
            if (which == still || which == animated) {
                bare[which] = idleBare(width, height, which == animated);
                if (bare[which] < 0)
                    return 1;
            } else {
                client[which - signIn] = idleClient(panel.url(), panel.caFile(), which == signedIn);
                if (!client[which - signIn])
                    return 1;
            }
        }
        stillCpu.push_back(bare[still]);
        animatedCpu.push_back(bare[animated]);
        for (int s = 0; s < 2; ++s) {
            const IdleClient& c = *client[s];
            cpu[s][0].push_back(c.active);
            cpu[s][1].push_back(c.inactive);
            cpu[s][2].push_back(c.minimised);
            cpu[s][3].push_back(c.hidden);
            vsAnimated[s].push_back(bare[animated] > 0 ? c.active / bare[animated] : -1);
        }
        std::printf("idle round %d: bare still %.1f %%, bare with a turning disc %.1f %%; sign-in screen active %.1f / "
                    "inactive %.1f / minimised %.1f / hidden %.1f %%; signed in active %.1f / inactive %.1f / "
                    "minimised %.1f / hidden %.1f %% of a core\n",
                    i + 1, bare[still], bare[animated], client[0]->active, client[0]->inactive, client[0]->minimised,
                    client[0]->hidden, client[1]->active, client[1]->inactive, client[1]->minimised, client[1]->hidden);
        std::fflush(stdout);
    }
    const auto line = [](const char* what, std::vector<double> v, const char* unit, double goal = -1) {
        std::sort(v.begin(), v.end());
        std::printf("  %-44s %6.2f / %6.2f / %6.2f %s", what, v.front(), v[v.size() / 2], v.back(), unit);
        if (goal >= 0)
            std::printf("  (goal <= %.0f: %s)", goal, v.back() <= goal ? "met" : "MISSED");
        std::printf("\n");
    };
    std::printf("\nidle CPU at %dx%d, software renderer, offscreen, %d rounds, min / median / max, %% of one core:\n",
                width, height, rounds);
    line("bare window, still", stillCpu, "%");
    line("bare window, one turning disc", animatedCpu, "%");
    const char* states[] = {"active", "not the active window", "minimised", "hidden"};
    const char* screens[] = {"sign-in screen", "signed-in window"};
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k < 4; ++k) {
            const QByteArray what = QByteArray(screens[s]) + ", " + states[k];
            line(what.constData(), cpu[s][k], "%", k == 0 ? 15 : 2);
        }
        line((QByteArray(screens[s]) + " active / turning disc").constData(), vsAnimated[s], "x");
    }
    return 0;
}

}  // namespace

// Minimum, median and maximum of one figure.
struct Spread {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
    double med() const { return median(values); }
};

void printSpread(const char* label, const Spread& s, const char* unit, int decimals)
{
    std::printf("  %-34s min %8.*f  median %8.*f  max %8.*f %s\n", label, decimals, s.min(), decimals, s.med(), decimals,
                s.max(), unit);
}

void printGoal(const char* label, const Spread& s, double goal)
{
    const double m = s.med();
    std::printf("  %-34s min %8.2f  median %8.2f  max %8.2f x  (goal <= %.2fx) %s\n", label, s.min(), m, s.max(), goal,
                m <= goal ? "met" : "MISSED");
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "idle")
        return idleMain(argc > 2 ? std::max(1, atoi(argv[2])) : 3);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    Panel panel;
    if (!panel.start()) {
        std::fprintf(stderr, "the local panel did not start\n");
        return 1;
    }

    // The warm-up round also tells the window's size at the sign-in screen.
    const std::optional<Sample> probe = runClient(panel.url(), panel.caFile());
    if (!probe)
        return 1;
    const int width = probe->width > 0 ? probe->width : 1000;
    const int height = probe->height > 0 ? probe->height : 700;
    if (!runBare(width, height) || !runBare(width, height, true))
        return 1;
    // The returning user's home folder, as the first start left it.
    QTemporaryDir returningHome;
    if (!runClient(panel.url(), panel.caFile(), returningHome.path()))
        return 1;

    enum Subject { client, bare, controls, returning };
    const char* names[] = {"client", "bare", "controls", "returning"};
    Spread frame[4], visible[4], rss[4], pss[4], signIn, signInReturning;
    Spread heldVsControls, heldVsBare, visibleVsBare, rssVsControls, rssVsBare, pssVsControls;
    Spread returningVisibleVsBare, returningRssVsControls, signInStall;
    for (int i = 0; i < runs; ++i) {
        std::optional<Sample> got[4];
        QStringList order;
        for (int k = 0; k < 4; ++k) {
            const int which = (i + k) % 4;
            order << QString::fromLatin1(names[which]);
            got[which] = which == client      ? runClient(panel.url(), panel.caFile(), {}, true)
                         : which == returning ? runClient(panel.url(), panel.caFile(), returningHome.path())
                                              : runBare(width, height, which == controls);
            if (!got[which])
                return 1;
        }
        const Sample& c = *got[client];
        const Sample& b = *got[bare];
        const Sample& w = *got[controls];
        const Sample& r = *got[returning];
        signInReturning.add(r.signInMs);
        returningVisibleVsBare.add(r.visibleMs / b.firstFrameMs);
        returningRssVsControls.add(double(r.rss) / double(w.rss));
        for (int k = 0; k < 4; ++k) {
            frame[k].add(got[k]->firstFrameMs);
            visible[k].add(got[k]->visibleMs);
            rss[k].add(got[k]->rss / 1024.0);
            pss[k].add(got[k]->pss / 1024.0);
        }
        signIn.add(c.signInMs);
        signInStall.add(c.signInStallMs);
        heldVsControls.add(c.firstFrameMs / w.firstFrameMs);
        heldVsBare.add(c.firstFrameMs / b.firstFrameMs);
        visibleVsBare.add(c.visibleMs / b.firstFrameMs);
        rssVsControls.add(double(c.rss) / double(w.rss));
        rssVsBare.add(double(c.rss) / double(b.rss));
        pssVsControls.add(double(c.pss) / double(w.pss));
        std::printf("run %d (%s): first frame client %.0f (visible %.0f) / returning %.0f (visible %.0f) / bare %.0f / "
                    "controls %.0f ms, RSS client %.1f / returning %.1f / bare %.1f / controls %.1f MiB, PSS client %.1f / "
                    "bare %.1f / controls %.1f MiB, sign-in stall %.1f ms (at %.0f ms, client CPU %.1f ms in it)\n",
                    i + 1, qPrintable(order.join(QLatin1Char(','))), c.firstFrameMs, c.visibleMs, r.firstFrameMs,
                    r.visibleMs, b.firstFrameMs, w.firstFrameMs, c.rss / 1024.0, r.rss / 1024.0, b.rss / 1024.0,
                    w.rss / 1024.0, c.pss / 1024.0, b.pss / 1024.0, w.pss / 1024.0, c.signInStallMs, c.signInStallAtMs,
                    c.signInStallCpuMs);
        std::fflush(stdout);
    }
    std::printf("\nstart-up at %dx%d, offscreen, %d rounds, subjects alternated:\n", width, height, runs);
    printSpread("first held frame, client", frame[client], "ms", 0);
    printSpread("first visible frame, client", visible[client], "ms", 0);
    printSpread("first frame, bare window", frame[bare], "ms", 0);
    printSpread("first frame, controls window", frame[controls], "ms", 0);
    printSpread("sign-in shown, client", signIn, "ms", 0);
    printSpread("first held frame, returning user", frame[returning], "ms", 0);
    printSpread("first visible frame, returning user", visible[returning], "ms", 0);
    printSpread("sign-in shown, returning user", signInReturning, "ms", 0);
    printSpread("idle RSS, returning user", rss[returning], "MiB", 1);
    printSpread("idle RSS, client", rss[client], "MiB", 1);
    printSpread("idle RSS, bare window", rss[bare], "MiB", 1);
    printSpread("idle RSS, controls window", rss[controls], "MiB", 1);
    printSpread("idle PSS, client", pss[client], "MiB", 1);
    printSpread("idle PSS, bare window", pss[bare], "MiB", 1);
    printSpread("idle PSS, controls window", pss[controls], "MiB", 1);
    std::printf("paired ratios (within a round):\n");
    printGoal("held frame / controls window", heldVsControls, 1.15);
    printGoal("visible frame / bare window", visibleVsBare, 1.7);
    printGoal("RSS / controls window", rssVsControls, 1.33);
    printGoal("returning: visible frame / bare", returningVisibleVsBare, 1.7);
    printGoal("returning: RSS / controls window", returningRssVsControls, 1.33);
    printSpread("longest stall, tap to signed in", signInStall, "ms", 1);
    std::printf("  %-34s %s (longest %.1f ms)\n", "goal: no sign-in stall over 100 ms", signInStall.max() <= 100 ? "met" : "MISSED",
                signInStall.max());
    printSpread("held frame / bare window", heldVsBare, "x", 2);
    printSpread("RSS / bare window", rssVsBare, "x", 2);
    printSpread("PSS / controls window", pssVsControls, "x", 2);
    return 0;
}

#endif
