// Cold start to the first frame and idle memory of the client at the sign-in screen, each against a bare
// Qt Quick window of the same size (a rectangle and a text) that this file also builds, as
// startup_bare_window. Every run is a new process with a new home folder, against the local panel; the
// runs of the two alternate so that a change in the machine's load weighs on both alike.
//
//   startup_bench [runs]            (default 7; one more of each first, to warm the file cache, not counted)
//
// Start: from starting the process to its first frame on screen. The client is started with the scene
// graph's render-loop timing log on, and its first "frame rendered" line is that moment; the bare
// window prints a line of its own from its first frameSwapped. Both lines come through a pipe read by
// this event loop, so both carry the same delay. The client's time until the sign-in button is there
// (asked over its automation socket) is shown beside it.
// Memory: the proportional set size (Pss of /proc/<pid>/smaps_rollup) once the screen has been idle
// for kSettle.
#ifdef STARTUP_BARE_WINDOW

#include <cstdio>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int width = args.size() > 2 ? args[1].toInt() : 1000;
    const int height = args.size() > 2 ? args[2].toInt() : 700;
    QQmlApplicationEngine engine;
    engine.loadData(QStringLiteral(R"(import QtQuick
Window {
    width: %1; height: %2; visible: true
    Rectangle {
        anchors.fill: parent
        color: "#f3f4f6"
        Text { anchors.centerIn: parent; text: "Sign in"; font.pixelSize: 24 }
    }
})").arg(width).arg(height).toUtf8());
    auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window)
        return 1;
    bool shown = false;
    // Emitted on the render thread where there is one: print there, at once.
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&shown] {
        if (shown)
            return;
        shown = true;
        std::fputs("bare window: first frame swapped\n", stderr);
        std::fflush(stderr);
    }, Qt::DirectConnection);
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

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 2000ms;          // idle time before memory is read
constexpr auto kStartLimit = 60s;         // a start that takes longer is a failed run
constexpr const char* kFirstFrame = "Frame rendered";  // the render loop's timing line, any loop
constexpr const char* kBareFirstFrame = "bare window: first frame swapped";

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void spin(std::chrono::milliseconds d)
{
    QEventLoop loop;
    QTimer::singleShot(d, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until done() holds or limit passes; answers whether it held.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limit.count())
            return false;
        spin(10ms);
    }
    return true;
}

// Sums fields of a process's /proc/<pid>/smaps_rollup in KiB, -1 when it cannot be read.
qint64 rollupKiB(qint64 pid, std::initializer_list<const char*> fields)
{
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    qint64 sum = 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        for (const char* field : fields)
            if (line.startsWith(field))
                sum += line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    return sum;
}

qint64 pssKiB(qint64 pid) { return rollupKiB(pid, {"Pss:"}); }

// The pages no other process shares: unlike the PSS, not moved by how many other Qt processes the machine runs.
qint64 privateKiB(qint64 pid) { return rollupKiB(pid, {"Private_Clean:", "Private_Dirty:"}); }

QByteArray ask(QLocalSocket& socket, const QByteArray& command)
{
    socket.write(command + '\n');
    socket.flush();
    if (!spinUntil([&] { return socket.canReadLine(); }, 5000ms))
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
    double signInMs = -1;  // client only
    qint64 pss = -1;
    qint64 priv = -1;
    int width = 0, height = 0;  // client only
};

// Starts a process, waits for its first-frame line on stderr and stops it; `atFrame` runs once the line
// arrived (with the process still running) and fills in the rest.
class Run {
public:
    Run(const QString& program, const QStringList& args, const QProcessEnvironment& env, const char* marker)
    {
        m_process.setProgram(program);
        m_process.setArguments(args);
        m_process.setProcessEnvironment(env);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        QObject::connect(&m_process, &QProcess::readyReadStandardError, [this, marker] {
            m_log += m_process.readAllStandardError();
            if (m_frameMs < 0 && m_log.contains(marker))
                m_frameMs = m_clock.nsecsElapsed() / 1e6;
        });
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
        return spinUntil([&] { return m_frameMs >= 0 || m_process.state() == QProcess::NotRunning; }, kStartLimit)
            && m_frameMs >= 0;
    }
    double firstFrameMs() const { return m_frameMs; }
    double sinceStartMs() const { return m_clock.nsecsElapsed() / 1e6; }
    qint64 pid() const { return m_process.processId(); }
    QByteArray log() const { return m_log; }

private:
    QProcess m_process;
    QElapsedTimer m_clock;
    QByteArray m_log;
    double m_frameMs = -1;
};

QProcessEnvironment baseEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

std::optional<Sample> runClient(const QString& panelUrl, const QString& caFile)
{
    QTemporaryDir home;
    const QString socketName = "vabrix-bench-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QProcessEnvironment env = baseEnvironment();
    env.insert("VABRIX_HOME", home.path());
    env.insert("VABRIX_API_BASE_URLS", panelUrl);
    env.insert("VABRIX_EXTRA_CA_FILE", caFile);
    env.insert("VABRIX_AUTOMATION", socketName);
    env.insert("VABRIX_QUIET_LOG", "1");
    env.insert("QT_LOGGING_RULES", "qt.scenegraph.time.renderloop=true");
    Run run(QString::fromUtf8(VABRIX_EXECUTABLE), {}, env, kFirstFrame);
    if (!run.awaitFirstFrame()) {
        std::fprintf(stderr, "the client showed no first frame:\n%s\n", run.log().right(2000).constData());
        return std::nullopt;
    }
    Sample s;
    s.firstFrameMs = run.firstFrameMs();
    QLocalSocket socket;
    const bool connected = spinUntil([&] {
        socket.connectToServer(socketName);
        return socket.waitForConnected(100);
    }, kStartLimit);
    const bool atSignIn = connected && spinUntil([&] {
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
    spin(kSettle);
    s.pss = pssKiB(run.pid());
    s.priv = privateKiB(run.pid());
    return s;
}

std::optional<Sample> runBare(int width, int height)
{
    Run run(QString::fromUtf8(BARE_WINDOW_EXECUTABLE), {QString::number(width), QString::number(height)},
            baseEnvironment(), kBareFirstFrame);
    if (!run.awaitFirstFrame()) {
        std::fprintf(stderr, "the bare window showed no first frame:\n%s\n", run.log().right(2000).constData());
        return std::nullopt;
    }
    Sample s;
    s.firstFrameMs = run.firstFrameMs();
    spin(kSettle);
    s.pss = pssKiB(run.pid());
    s.priv = privateKiB(run.pid());
    return s;
}

// The local panel for the whole benchmark; stopped with it.
class Panel {
public:
    bool start()
    {
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(m_state.filePath("panel.log"));
        m_process.start("python3", {QStringLiteral(VABRIX_SOURCE_DIR "/tests/peers/panel/panel.py"), "--state-dir",
                                    m_state.filePath("panel")});
        const QString portFile = m_state.filePath("panel/port");
        if (!spinUntil([&] { return QFile::exists(portFile) && QFile::exists(caFile()); }, 30s))
            return false;
        spin(100ms);  // the port file may be written in two steps
        QFile f(portFile);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        m_url = QStringLiteral("https://127.0.0.1:%1").arg(QString::fromLatin1(f.readAll()).trimmed());
        return true;
    }
    ~Panel()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QString url() const { return m_url; }
    QString caFile() const { return m_state.filePath("panel/ca.pem"); }

private:
    QTemporaryDir m_state;
    QProcess m_process;
    QString m_url;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    Panel panel;
    if (!panel.start()) {
        std::fprintf(stderr, "the local panel did not start\n");
        return 1;
    }

    // The warm-up pair also tells the window's size at the sign-in screen.
    const std::optional<Sample> probe = runClient(panel.url(), panel.caFile());
    if (!probe)
        return 1;
    const int width = probe->width > 0 ? probe->width : 1000;
    const int height = probe->height > 0 ? probe->height : 700;
    if (!runBare(width, height))
        return 1;

    std::vector<double> clientStart, clientSignIn, bareStart, clientPss, barePss, startRatio, pssRatio, privRatio;
    std::vector<double> clientPriv, barePriv;
    for (int i = 0; i < runs; ++i) {
        const std::optional<Sample> c = runClient(panel.url(), panel.caFile());
        const std::optional<Sample> b = runBare(width, height);
        if (!c || !b)
            return 1;
        clientStart.push_back(c->firstFrameMs);
        clientSignIn.push_back(c->signInMs);
        bareStart.push_back(b->firstFrameMs);
        clientPss.push_back(c->pss / 1024.0);
        barePss.push_back(b->pss / 1024.0);
        startRatio.push_back(c->firstFrameMs / b->firstFrameMs);
        pssRatio.push_back(double(c->pss) / double(b->pss));
        clientPriv.push_back(c->priv / 1024.0);
        barePriv.push_back(b->priv / 1024.0);
        privRatio.push_back(double(c->priv) / double(b->priv));
        std::printf("run %d: first frame client %.0f ms / bare %.0f ms, sign-in %.0f ms, PSS client %.1f MiB / bare %.1f MiB\n",
                    i + 1, c->firstFrameMs, b->firstFrameMs, c->signInMs, c->pss / 1024.0, b->pss / 1024.0);
        std::fflush(stdout);
    }
    const double startR = median(startRatio);
    const double pssR = median(pssRatio);
    std::printf("\nstart-up at %dx%d, offscreen, %d runs (median):\n", width, height, runs);
    std::printf("  first frame   client %7.0f ms   bare %7.0f ms   ratio %.2fx (goal <= 1.20x) %s\n",
                median(clientStart), median(bareStart), startR, startR <= 1.2 ? "met" : "MISSED");
    std::printf("  sign-in shown client %7.0f ms\n", median(clientSignIn));
    std::printf("  idle PSS      client %7.1f MiB  bare %7.1f MiB  ratio %.2fx (goal <= 1.30x) %s\n",
                median(clientPss), median(barePss), pssR, pssR <= 1.3 ? "met" : "MISSED");
    std::printf("  idle private  client %7.1f MiB  bare %7.1f MiB  ratio %.2fx (pages no other process shares)\n",
                median(clientPriv), median(barePriv), median(privRatio));
    return 0;
}

#endif
