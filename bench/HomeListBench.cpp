// The home page's node list with 10,000 generated nodes, against the same number of rows in a bare
// Qt Quick window built here (a ListView of plain text rows of the same height, of the home list's own size
// and cache buffer, so both build and show the same rows): time from the data to the first painted list,
// frame time of a scripted scroll, and, handed 1,000, 10,000 and 100,000 nodes, the time to the first frame
// with the rows, the longest stall of the interface thread on the way and the idle memory once the list has
// its rows. The data (the generated nodes with their tags, the bare list's names) is made before any clock
// starts: what is timed is the list's own work. Each
// run is a new process measuring one window, the subject and the bare list in turns, a few rounds of each;
// ratios are subject ÷ bare within a round. Software rendering, offscreen. Beside them: a latency test over the
// 10,000 nodes whose results all arrive at once, through the shell's node list into the home page.
// Each frame of the scroll is timed twice over: the wall time and the process's CPU time (every thread) of
// a frame forced by grabbing the window (which repaints it whole), and the CPU time of a frame the window
// draws by itself after the list moved (which repaints what changed, as a user's scroll does). Waits are
// spent asleep in the event loop, woken by the list's count, the window's frames or a timer, so that no
// busy loop here takes the core from the client's own workers.
// With VABRIX_BENCH_CORE set, every measuring child runs on that core.
// Two subjects: the home page alone ("home"), and the whole signed-in window ("shell": RootShellNew.qml on its
// home tab, with the node sheet pulled open as a user does to scroll the list); the bare list of each
// stands where that subject's list stands. The bare list runs in an executable of its own built from this
// file (home_bare_list), which links Qt Quick only: none of the client's libraries, plugins or static
// initialisers is in the process that measures it. Memory is given as the resident set (RSS) beside the
// PSS, which moves with whatever else maps Qt on the machine.
//
//   home_list_bench [home|shell [frames|load]]     (default both subjects, both parts)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <sched.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringListModel>
#include <QTimer>

#ifndef HOME_BARE_LIST
#include <QtQml/qqmlextensionplugin.h>

#include "foundation/DetachedTask.h"
#include "subscription/CompactOutbound.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/NodeListController.h"
#include "shell/window/RootShellNewState.h"

Q_IMPORT_QML_PLUGIN(Vabrix_KitPlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_HomePlugin)
#endif

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 720;
constexpr int kScrollFrames = 300;
constexpr int kScrollStep = 37;
constexpr int kMemoryRounds = 3;  // load and memory children of each kind and size, alternated
constexpr int kFrameRounds = 5;   // timing children of each kind, alternated

// The generated nodes' names, the same in both executables.
QString nodeName(int i) { return QStringLiteral("Node %1 · Region %2").arg(i + 1, 5, 10, QLatin1Char('0')).arg(i % 37); }

#ifndef HOME_BARE_LIST
QList<ServerNode> generate(int n)
{
    static const char* protocols[] = {"vmess", "vless", "trojan", "shadowsocks", "hysteria2", "tuic"};
    QList<ServerNode> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        ServerNode node;
        node.name = nodeName(i);
        node.address = QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256);
        node.port = 443 + i % 7;
        node.protocol = ServerNode::protocolWord(protocols[i % 6]);  // shared, as the readers give it
        node.credential = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
        if (i % 5)
            node.latencyMs = 20 + (i * 37) % 400;
        out.append(node);
    }
    // With their tags worked out, as the subscription's parse delivers its nodes to the list.
    for (const ServerNode& node : std::as_const(out))
        outboundTagForNode(node);
    return out;
}

class Connection : public ConnectionBackend {
public:
    QCoro::Task<bool> connect(ServerNode, RouteMode) override { co_return true; }
    QCoro::Task<bool> disconnect() override { co_return true; }
    std::optional<QString> lastErrorMessage() const override { return std::nullopt; }
    QCoro::Task<QList<ServerNode>> fetchNodes() override { co_return QList<ServerNode>{}; }
    std::optional<std::pair<qint64, qint64>> trafficCounters() override { return std::nullopt; }
    QCoro::Task<void> addHistory(ConnectionHistoryEntry) override { co_return; }
    QCoro::Task<bool> confirmAdminRestart(QString, QString, QString, QString) override { co_return false; }
    QCoro::Task<ElevationResult> restartElevated() override { co_return ElevationResult::cancelled; }
};

class Nodes : public NodeListBackend {
public:
    QList<ServerNode> nodes;
    QCoro::Task<std::pair<std::optional<QList<ServerNode>>, bool>> fastLoadNodes() override
    {
        std::pair<std::optional<QList<ServerNode>>, bool> out{nodes, false};
        co_return out;
    }
    QCoro::Task<QList<ServerNode>> fetchNodes(bool) override { co_return nodes; }
    QCoro::Task<void> clearCache() override { co_return; }
    QCoro::Task<void> testBatch(QList<ServerNode>, std::function<void(const ServerNode&, int)>) override { co_return; }
};

class Account : public AccountDataSource {
public:
    QCoro::Task<AccountSubscription> fetchSubscription() override { co_return AccountSubscription{}; }
    QCoro::Task<AccountUser> fetchUser() override { co_return AccountUser{}; }
    QCoro::Task<QList<Json>> fetchPlanItems() override { co_return QList<Json>{}; }
};
#endif

// The CPU time this process has used, every thread, in milliseconds.
double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Runs the event loop, asleep between events, until done() holds or limitMs passes; done() is asked again
// whenever `sender` emits `signal` (when given) and every `pollMs`. Answers whether it held.
bool waitUntil(const std::function<bool()>& done, int limitMs, QObject* sender = nullptr, const char* signal = nullptr,
               int pollMs = 50)
{
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(pollMs);
    QObject::connect(&poll, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (sender && signal)
        QObject::connect(sender, signal, &loop, SLOT(quit()));
    poll.start();
    while (!done()) {
        if (t.elapsed() > limitMs)
            return false;
        loop.exec();
    }
    return true;
}

// The event loop turns for ms, asleep between events.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Finds an object by name through both the object tree and the item tree: the shell's tab pages sit
// under Repeater delegates, which are not the Repeater's QObject children.
QObject* findNamed(QObject* from, const QString& name)
{
    if (!from)
        return nullptr;
    if (from->objectName() == name)
        return from;
    for (QObject* child : from->children())
        if (QObject* hit = findNamed(child, name))
            return hit;
    if (auto* item = qobject_cast<QQuickItem*>(from))
        for (QQuickItem* child : item->childItems())
            if (QObject* hit = findNamed(child, name))
                return hit;
    return nullptr;
}

// One window under test: the home page over a shell, or the bare list.
struct Subject {
    virtual ~Subject() = default;
    // The data of n nodes, made before any clock starts (a subscription's parse delivers it made), and then
    // handed to the list.
    virtual void makeData(int n) = 0;
    virtual void setData() = 0;
    virtual QQuickItem* list() = 0;
    QQuickWindow window;
    QQmlEngine engine;
    std::unique_ptr<QQuickItem> root;

    void build(const QByteArray& qml, const QUrl& url, const QVariantMap& props)
    {
        window.resize(kWidth, kHeight);
        QQmlComponent component(&engine);
        component.setData(qml, url);
        if (!component.isReady()) {
            fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            std::exit(2);
        }
        QVariantMap initial = props;
        initial.insert("width", kWidth);
        initial.insert("height", kHeight);
        root.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(initial)));
        root->setParentItem(window.contentItem());
        window.show();
        settle(200);
        window.grabWindow();
    }
};

enum class Kind { home, shell };

#ifndef HOME_BARE_LIST
struct HomeSubject : Subject {
    Connection connectionBackend;
    Nodes nodesBackend;
    Account accountSource;
    ConnectionMixin connection{connectionBackend};
    NodeListController nodeList{nodesBackend, [](const ServerNode&) { return NodeListController::SelectOutcome::Selected; },
                                [](NodeListController::ToastKind, const QString&) {}};
    AccountDataController account{accountSource};
    RootShellNewState shell{&connection, &nodeList, &account, RootShellNewState::Hooks{}};

    Kind kind;

    ~HomeSubject() override { root.reset(); }
    explicit HomeSubject(Kind k) : kind(k)
    {
        engine.addImportPath(QStringLiteral("qrc:/"));
        const QVariantMap props{{"shell", QVariant::fromValue(&shell)}};
        if (kind == Kind::home) {
            build("import QtQuick\nimport Vabrix.Home\nHomePage { opaque: true; sheetSize: 0.94 }\n", QUrl("qrc:/bench/Home.qml"),
                  props);
            return;
        }
        build("import QtQuick\nimport Vabrix.Shell\nMainShell {}\n", QUrl("qrc:/bench/Shell.qml"), props);
        // The home tab loads after the window; then its sheet opens, as a user pulls it up to scroll.
        QElapsedTimer t;
        t.start();
        QObject* page = nullptr;
        waitUntil([&] { return (page = findNamed(root.get(), QStringLiteral("homePage"))) != nullptr; }, 30'000, nullptr,
                  nullptr, 10);
        if (!page) {
            fprintf(stderr, "the shell showed no home page\n");
            std::exit(2);
        }
        page->setProperty("sheetSize", 0.94);
        settle(200);
        window.grabWindow();
    }
    void makeData(int n) override { nodesBackend.nodes = generate(n); }
    void setData() override { startDetached(nodeList.loadNodes()); }
    QQuickItem* list() override { return qobject_cast<QQuickItem*>(findNamed(root.get(), QStringLiteral("nodeList"))); }
};
#endif

// Where the home page's list stands and how many rows it builds beyond the visible ones.
struct ListGeometry {
    double x = 16, y = 16, width = kWidth - 32, height = kHeight - 32;
    int cacheBuffer = 320;
};

struct BareSubject : Subject {
    QStringListModel model;
    ~BareSubject() override { root.reset(); }
    explicit BareSubject(const ListGeometry& g)
    {
        engine.rootContext()->setContextProperty("names", &model);
        const QString qml = QStringLiteral(
            "import QtQuick\nRectangle { color: '#f4f4f8'\n"
            " ListView { objectName: 'nodeList'; x: %1; y: %2; width: %3; height: %4; cacheBuffer: %5; clip: true; model: names\n"
            "  delegate: Rectangle { width: ListView.view.width; height: 68; radius: 16; color: 'white'; border.color: '#ddd'\n"
            "   Text { anchors.verticalCenter: parent.verticalCenter; x: 56; text: display; font.pixelSize: 15 } } } }\n")
            .arg(g.x).arg(g.y).arg(g.width).arg(g.height).arg(g.cacheBuffer);
        build(qml.toUtf8(), QUrl("qrc:/bench/Bare.qml"), {});
    }
    QStringList names;
    void makeData(int n) override
    {
        names.reserve(n);
        for (int i = 0; i < n; ++i)
            names << nodeName(i);
    }
    void setData() override { model.setStringList(std::exchange(names, {})); }
    QQuickItem* list() override { return root->findChild<QQuickItem*>(QStringLiteral("nodeList")); }
};

struct Figures {
    double firstPaintMs = 0;
    double frameMeanMs = 0;  // forced (grabbed) frames, wall time
    double frameP95Ms = 0;
    double grabCpuMeanMs = 0;  // forced frames, process CPU
    double grabCpuP95Ms = 0;
    double cpuMeanMs = 0;  // frames the window drew by itself, process CPU
    double cpuP95Ms = 0;
};

// Mean and 95th percentile.
std::pair<double, double> meanAndP95(QList<double> v)
{
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v)
        sum += x;
    return {sum / v.size(), v.at(int(v.size() * 0.95))};
}

// Waits until the list holds n rows, asleep until its count changes.
bool waitForRows(Subject& s, int n, int limitMs)
{
    QQuickItem* list = nullptr;
    return waitUntil([&] {
        list = s.list();
        return list && list->property("count").toInt() >= n;
    }, limitMs, s.list(), SIGNAL(countChanged()), 10);
}

Figures measure(Subject& s, int n)
{
    Figures f;
    s.makeData(n);
    QElapsedTimer t;
    t.start();
    s.setData();
    // The list has rows once the data went through the model and the view built its delegates.
    if (!waitForRows(s, n, 120'000)) {
        fprintf(stderr, "the list never showed its %d rows\n", n);
        std::exit(1);
    }
    QQuickItem* list = s.list();
    s.window.grabWindow();
    f.firstPaintMs = double(t.nsecsElapsed()) / 1e6;

    QList<double> frames, grabCpu;
    for (int i = 0; i < kScrollFrames; ++i) {
        QElapsedTimer ft;
        ft.start();
        const double cpu0 = processCpuMs();
        list->setProperty("contentY", list->property("contentY").toDouble() + kScrollStep);
        QCoreApplication::processEvents();
        s.window.grabWindow();
        grabCpu << processCpuMs() - cpu0;
        frames << double(ft.nsecsElapsed()) / 1e6;
    }
    std::tie(f.frameMeanMs, f.frameP95Ms) = meanAndP95(frames);
    std::tie(f.grabCpuMeanMs, f.grabCpuP95Ms) = meanAndP95(grabCpu);

    // The window's own frames: the list moves, and the frame the window then draws is timed in CPU from the
    // move to the frame's end (the wait between frames is the window's update interval, asleep).
    int swapped = 0;
    const QMetaObject::Connection counting =
        QObject::connect(&s.window, &QQuickWindow::frameSwapped, [&swapped] { ++swapped; });
    settle(100);
    QList<double> cpu;
    for (int i = 0; i < kScrollFrames; ++i) {
        const int before = swapped;
        const double cpu0 = processCpuMs();
        list->setProperty("contentY", list->property("contentY").toDouble() + kScrollStep);
        if (!waitUntil([&] { return swapped > before; }, 2000, &s.window, SIGNAL(frameSwapped()), 100)) {
            fprintf(stderr, "the window drew no frame after the list moved\n");
            std::exit(1);
        }
        cpu << processCpuMs() - cpu0;
    }
    QObject::disconnect(counting);
    std::tie(f.cpuMeanMs, f.cpuP95Ms) = meanAndP95(cpu);
    return f;
}

// One field of this process's /proc/self/smaps_rollup in KiB, -1 when it cannot be read.
long rollupKb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/smaps_rollup"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    return -1;
}

struct Memory {
    long pss = -1;
    long rss = -1;
    double paintMs = -1;  // hand-over to the first frame the window drew with the rows
    double stallMs = -1;  // longest interface-thread stall meanwhile and while it settled
    double stallCpuMs = -1;  // the longest stretch of the interface thread's own CPU time between two turns
    double stallThreadCpuMs = -1;   // over the longest stall: the interface thread's CPU time
    double stallProcessCpuMs = -1;  // ... and the whole process's
};

// The CPU time the calling thread has used, in milliseconds.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The longest time the interface thread went without turning its event loop, while it runs: a timer due
// every millisecond notes the longest gap between two of its ticks, in wall time (what a user waits) and
// in the thread's own CPU time (what of that wait was this process's work, not a core taken by others).
// For the longest gap it also keeps the thread's and the whole process's CPU time over that same gap: a
// gap with little of either was a core taken by another program; one with the process's CPU but not the
// thread's was the process's own workers.
class StallProbe {
public:
    StallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        m_longestMs = m_longestCpuMs = m_longestGapThreadCpuMs = m_longestGapProcessCpuMs = 0;
        m_since.start();
        m_cpuSince = threadCpuMs();
        m_processCpuSince = processCpuMs();
        m_timer.start();
    }
    void stop()
    {
        m_timer.stop();
        tick();
    }
    double longestMs() const { return m_longestMs; }
    double longestCpuMs() const { return m_longestCpuMs; }
    double longestGapThreadCpuMs() const { return m_longestGapThreadCpuMs; }
    double longestGapProcessCpuMs() const { return m_longestGapProcessCpuMs; }

private:
    void tick()
    {
        const double cpu = threadCpuMs();
        const double processCpu = processCpuMs();
        const double gap = double(m_since.nsecsElapsed()) / 1e6;
        if (gap > m_longestMs) {
            m_longestMs = gap;
            m_longestGapThreadCpuMs = cpu - m_cpuSince;
            m_longestGapProcessCpuMs = processCpu - m_processCpuSince;
        }
        m_longestCpuMs = std::max(m_longestCpuMs, cpu - m_cpuSince);
        m_since.start();
        m_cpuSince = cpu;
        m_processCpuSince = processCpu;
    }

    QTimer m_timer;
    QElapsedTimer m_since;
    double m_cpuSince = 0;
    double m_processCpuSince = 0;
    double m_longestMs = 0;
    double m_longestCpuMs = 0;
    double m_longestGapThreadCpuMs = 0;
    double m_longestGapProcessCpuMs = 0;
};

// Child mode: one window is handed n nodes; prints the time to the first frame the window drew by itself
// with the rows in, the longest interface-thread stall from the hand-over until the list has settled, and
// then, idle, its PSS and RSS.
int memoryChild(const QString& which, int n, const ListGeometry& g)
{
    std::unique_ptr<Subject> s;
#ifndef HOME_BARE_LIST
    if (which == QLatin1String("home"))
        s = std::make_unique<HomeSubject>(Kind::home);
    else if (which == QLatin1String("shell"))
        s = std::make_unique<HomeSubject>(Kind::shell);
#endif
    if (!s)
        s = std::make_unique<BareSubject>(g);
    s->makeData(n);
    int swapped = 0;
    QObject::connect(&s->window, &QQuickWindow::frameSwapped, [&swapped] { ++swapped; });
    settle(300);
    StallProbe probe;
    QElapsedTimer t;
    t.start();
    probe.start();
    s->setData();
    // Read once the rows are in the list, however long the load takes on a busy machine.
    if (!waitForRows(*s, n, 120'000)) {
        fprintf(stderr, "the list never showed its %d rows\n", n);
        return 1;
    }
    const int framesBefore = swapped;
    if (!waitUntil([&] { return swapped > framesBefore; }, 5000, &s->window, SIGNAL(frameSwapped()), 100)) {
        fprintf(stderr, "the window drew no frame with its rows\n");
        return 1;
    }
    const double paintMs = double(t.nsecsElapsed()) / 1e6;
    settle(500);
    probe.stop();
    settle(1000);
    s->window.grabWindow();
    settle(500);
    printf("%ld %ld %f %f %f %f %f\n", rollupKb("Pss:"), rollupKb("Rss:"), paintMs, probe.longestMs(), probe.longestCpuMs(),
           probe.longestGapThreadCpuMs(), probe.longestGapProcessCpuMs());
    return 0;
}

ListGeometry geometryFrom(const QStringList& v)
{
    ListGeometry g;
    if (v.size() == 5)
        g = ListGeometry{v[0].toDouble(), v[1].toDouble(), v[2].toDouble(), v[3].toDouble(), v[4].toInt()};
    return g;
}

QStringList geometryArgs(const ListGeometry& g)
{
    return {QString::number(g.x), QString::number(g.y), QString::number(g.width), QString::number(g.height),
            QString::number(g.cacheBuffer)};
}

#ifndef HOME_BARE_LIST

// Child mode: the subject without data, and where its list stands.
int geometryChild(Kind kind)
{
    HomeSubject s(kind);
    ListGeometry g;
    QQuickItem* list = s.list();
    if (!list)
        return 1;
    const QPointF at = list->mapToScene(QPointF(0, 0));
    g = ListGeometry{at.x(), at.y(), list->width(), list->height(), list->property("cacheBuffer").toInt()};
    printf("%g %g %g %g %d\n", g.x, g.y, g.width, g.height, g.cacheBuffer);
    return 0;
}

// Asked of a child process, so that no home page has lived in the process that measures the bare list.
QStringList childLine(const QString& program, const QStringList& args);

ListGeometry homeListGeometry(const QString& self, const QString& which)
{
    const QStringList v = childLine(self, {QStringLiteral("--geometry"), which});
    if (v.size() != 5) {
        fprintf(stderr, "the %s subject told no list geometry\n", qPrintable(which));
        std::exit(1);
    }
    return geometryFrom(v);
}

// A latency test over every node whose results all arrive at once: what the node list does per result.
class InstantLatency : public Nodes {
public:
    QCoro::Task<void> testBatch(QList<ServerNode> list, std::function<void(const ServerNode&, int)> progress) override
    {
        for (int i = 0; i < list.size(); ++i)
            progress(list.at(i), 30 + i % 300);
        co_return;
    }
};

double latencyTestMs(int n)
{
    InstantLatency backend;
    backend.nodes = generate(n);
    NodeListController nodes{backend, [](const ServerNode&) { return NodeListController::SelectOutcome::Selected; },
                             [](NodeListController::ToastKind, const QString&) {}};
    startDetached(nodes.loadNodes());
    waitUntil([&] { return nodes.count() >= n; }, 120'000, nullptr, nullptr, 1);
    QElapsedTimer t;
    t.start();
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        co_await nodes.runLatencyTest();
        done = true;
    };
    startDetached(run());
    waitUntil([&] { return done; }, 120'000, nullptr, nullptr, 1);
    return double(t.nsecsElapsed()) / 1e6;
}

// The last line of figures a child printed (numbers only, split at blanks): a line the client's libraries
// print on the way out does not stand in for them.
QStringList childLine(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const int core = qEnvironmentVariableIsSet("VABRIX_BENCH_CORE") ? qEnvironmentVariableIntValue("VABRIX_BENCH_CORE") : -1;
    if (core >= 0)
        p.setChildProcessModifier([core] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(core, &set);
            sched_setaffinity(0, sizeof set, &set);
        });
    p.start(program, args);
    p.waitForFinished(300'000);
    const QStringList lines = QString::fromLatin1(p.readAllStandardOutput()).trimmed().split('\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QStringList fields = line->trimmed().split(' ');
        bool numbers = !fields.isEmpty();
        for (const QString& f : fields) {
            bool ok = false;
            f.toDouble(&ok);
            numbers = numbers && ok;
        }
        if (numbers)
            return fields;
    }
    return {};
}

Memory childMemory(const QString& program, const QString& subject, int n, const ListGeometry& g)
{
    const QStringList v = childLine(program, QStringList{QStringLiteral("--memory"), subject, QString::number(n)} + geometryArgs(g));
    Memory m;
    if (v.size() == 7)
        m = Memory{v[0].toLong(), v[1].toLong(), v[2].toDouble(), v[3].toDouble(), v[4].toDouble(), v[5].toDouble(),
                   v[6].toDouble()};
    return m;
}

Figures figuresFrom(const QStringList& v)
{
    Figures f;
    if (v.size() == 7)
        f = Figures{v[0].toDouble(), v[1].toDouble(), v[2].toDouble(), v[3].toDouble(),
                    v[4].toDouble(), v[5].toDouble(), v[6].toDouble()};
    return f;
}

// The bare list's figures, measured by the bare executable.
Figures bareFigures(const ListGeometry& g, int n)
{
    return figuresFrom(childLine(QStringLiteral(HOME_BARE_LIST_EXECUTABLE),
                                 QStringList{QStringLiteral("--measure"), QString::number(n)} + geometryArgs(g)));
}

// The subject's figures, measured by a new process of this executable.
Figures subjectFigures(const QString& self, const QString& which, int n)
{
    return figuresFrom(childLine(self, {QStringLiteral("--measure"), which, QString::number(n)}));
}

// Minimum, median and maximum.
std::tuple<double, double, double> spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), med, v.back()};
}

void printSpread(const char* label, const std::vector<double>& v, const char* unit)
{
    const auto [lo, med, hi] = spread(v);
    printf("  %-40s min %8.2f  median %8.2f  max %8.2f %s\n", label, lo, med, hi, unit);
}
#endif

}  // namespace

#ifdef HOME_BARE_LIST
// The bare list alone: "--measure n x y w h cache" prints the first paint, mean and p95 frame times;
// "--memory bare n x y w h cache" its PSS and RSS with n rows.
int main(int argc, char** argv)
{
    qputenv("QT_QUICK_BACKEND", "software");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 9 && args.at(1) == QLatin1String("--memory"))
        return memoryChild(args.at(2), args.at(3).toInt(), geometryFrom(args.mid(4, 5)));
    if (args.size() >= 8 && args.at(1) == QLatin1String("--measure")) {
        BareSubject s(geometryFrom(args.mid(3, 5)));
        const Figures f = measure(s, args.at(2).toInt());
        printf("%f %f %f %f %f %f %f\n", f.firstPaintMs, f.frameMeanMs, f.frameP95Ms, f.grabCpuMeanMs, f.grabCpuP95Ms,
               f.cpuMeanMs, f.cpuP95Ms);
        return 0;
    }
    fprintf(stderr, "usage: home_bare_list --measure n x y w h cache | --memory bare n x y w h cache\n");
    return 2;
}
#else

int main(int argc, char** argv)
{
    qputenv("QT_QUICK_BACKEND", "software");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("VABRIX_QUIET_LOG", "1");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 9 && args.at(1) == QLatin1String("--memory"))
        return memoryChild(args.at(2), args.at(3).toInt(), geometryFrom(args.mid(4, 5)));

    if (args.size() >= 3 && args.at(1) == QLatin1String("--geometry"))
        return geometryChild(args.at(2) == QLatin1String("shell") ? Kind::shell : Kind::home);
    if (args.size() >= 4 && args.at(1) == QLatin1String("--measure")) {
        Figures f;
        {
            HomeSubject s(args.at(2) == QLatin1String("shell") ? Kind::shell : Kind::home);
            f = measure(s, args.at(3).toInt());
        }
        printf("%f %f %f %f %f %f %f\n", f.firstPaintMs, f.frameMeanMs, f.frameP95Ms, f.grabCpuMeanMs, f.grabCpuP95Ms,
               f.cpuMeanMs, f.cpuP95Ms);
        return 0;
    }

    constexpr int kNodes = 10'000;
    const QString self = app.applicationFilePath();
    QStringList subjects{QStringLiteral("home"), QStringLiteral("shell")};
    // The scroll ("frames"), the loads at three sizes with their memory ("load"), or both.
    const QString part = args.size() >= 3 ? args.at(2) : QString();
    if (args.size() >= 2) {
        if (!subjects.contains(args.at(1)) || (!part.isEmpty() && part != QLatin1String("frames") && part != QLatin1String("load"))) {
            fprintf(stderr, "usage: home_list_bench [home|shell [frames|load]]\n");
            return 2;
        }
        subjects = QStringList{args.at(1)};
    }
    // Each subject in a process of its own, so that neither warms fonts, caches or the type loader for the
    // other's bare list.
    if (subjects.size() > 1) {
        int status = 0;
        for (const QString& which : subjects) {
            QProcess p;
            p.setProcessChannelMode(QProcess::ForwardedChannels);
            p.start(self, {which});
            p.waitForFinished(-1);
            status |= p.exitCode();
        }
        return status;
    }
    for (const QString& which : subjects) {
        const Kind kind = which == QLatin1String("shell") ? Kind::shell : Kind::home;
        const char* label = kind == Kind::shell ? "shell" : "home";
        const ListGeometry geometry = homeListGeometry(self, which);
        printf("%s, %d nodes, software rendering offscreen; the bare list at %.0f,%.0f %.0fx%.0f, cache buffer %d\n",
               kind == Kind::shell ? "signed-in window (RootShellNew.qml, home tab, sheet open)" : "home page list", kNodes,
               geometry.x, geometry.y, geometry.width, geometry.height, geometry.cacheBuffer);
        if (part != QLatin1String("load")) {
            // Each run a new process, the subject and the bare list in turns; the ratios paired within a round.
            std::vector<double> paint, paintBare, paintRatio, mean, meanBare, meanRatio, p95, p95Bare, p95Ratio;
            std::vector<double> grabCpuMean, grabCpuMeanBare, grabCpuP95, grabCpuP95Bare, cpuMean, cpuMeanBare, cpuP95, cpuP95Bare;
            for (int round = 0; round < kFrameRounds; ++round) {
                Figures subject, bare;
                if (round % 2 == 0) {
                    subject = subjectFigures(self, which, kNodes);
                    bare = bareFigures(geometry, kNodes);
                } else {
                    bare = bareFigures(geometry, kNodes);
                    subject = subjectFigures(self, which, kNodes);
                }
                if (subject.frameP95Ms <= 0 || bare.frameP95Ms <= 0) {
                    fprintf(stderr, "a measuring child gave no figures\n");
                    return 1;
                }
                printf("  round %d: first painted list %s %.1f / bare %.1f ms, grabbed frame mean %.2f / %.2f ms, "
                       "p95 %.2f / %.2f ms (CPU mean %.2f / %.2f, p95 %.2f / %.2f); drawn frame CPU mean %.2f / %.2f ms, "
                       "p95 %.2f / %.2f ms\n", round + 1, label, subject.firstPaintMs, bare.firstPaintMs, subject.frameMeanMs,
                       bare.frameMeanMs, subject.frameP95Ms, bare.frameP95Ms, subject.grabCpuMeanMs, bare.grabCpuMeanMs,
                       subject.grabCpuP95Ms, bare.grabCpuP95Ms, subject.cpuMeanMs, bare.cpuMeanMs, subject.cpuP95Ms, bare.cpuP95Ms);
                fflush(stdout);
                paint.push_back(subject.firstPaintMs);
                paintBare.push_back(bare.firstPaintMs);
                paintRatio.push_back(subject.firstPaintMs / bare.firstPaintMs);
                mean.push_back(subject.frameMeanMs);
                meanBare.push_back(bare.frameMeanMs);
                meanRatio.push_back(subject.frameMeanMs / bare.frameMeanMs);
                p95.push_back(subject.frameP95Ms);
                p95Bare.push_back(bare.frameP95Ms);
                p95Ratio.push_back(subject.frameP95Ms / bare.frameP95Ms);
                grabCpuMean.push_back(subject.grabCpuMeanMs);
                grabCpuMeanBare.push_back(bare.grabCpuMeanMs);
                grabCpuP95.push_back(subject.grabCpuP95Ms);
                grabCpuP95Bare.push_back(bare.grabCpuP95Ms);
                cpuMean.push_back(subject.cpuMeanMs);
                cpuMeanBare.push_back(bare.cpuMeanMs);
                cpuP95.push_back(subject.cpuP95Ms);
                cpuP95Bare.push_back(bare.cpuP95Ms);
            }
            printSpread("data to first painted list", paint, "ms");
            printSpread("  bare", paintBare, "ms");
            printSpread("  ratio", paintRatio, "x");
            printSpread("grabbed scroll frame, wall (mean)", mean, "ms");
            printSpread("  bare", meanBare, "ms");
            printSpread("  ratio", meanRatio, "x");
            printSpread("grabbed scroll frame, wall (p95)", p95, "ms");
            printSpread("  bare", p95Bare, "ms");
            printSpread("  ratio", p95Ratio, "x");
            printSpread("grabbed scroll frame, CPU (mean)", grabCpuMean, "ms");
            printSpread("  bare", grabCpuMeanBare, "ms");
            printSpread("grabbed scroll frame, CPU (p95)", grabCpuP95, "ms");
            printSpread("  bare", grabCpuP95Bare, "ms");
            printSpread("drawn scroll frame, CPU (mean)", cpuMean, "ms");
            printSpread("  bare", cpuMeanBare, "ms");
            printSpread("drawn scroll frame, CPU (p95)", cpuP95, "ms");
            printSpread("  bare", cpuP95Bare, "ms");
            if (kind == Kind::home)
                printf("  latency test, %d results at once: %.1f ms\n", kNodes, latencyTestMs(kNodes));
            const double p95Median = std::get<1>(spread(p95));
            printf("  scroll p95 goal: under 8 ms (median of the runs) %s\n", p95Median < 8 ? "met" : "MISSED");
            const double cpuMeanMedian = std::get<1>(spread(cpuMean)), cpuP95Median = std::get<1>(spread(cpuP95));
            printf("  scroll CPU goal, drawn frames: mean <= 5 ms and p95 <= 8 ms (medians of the runs) %s\n",
                   cpuMeanMedian <= 5 && cpuP95Median <= 8 ? "met" : "MISSED");
            const double paintRatioMedian = std::get<1>(spread(paintRatio));
            printf("  first painted list goal: <= 3x the bare list (median of the ratios) %s\n", paintRatioMedian <= 3 ? "met" : "MISSED");
            fflush(stdout);
        }
        if (part == QLatin1String("frames"))
            continue;
        // At each size, alternated: the subject first, then the bare list, then the other way round; the
        // ratios paired within a round.
        for (const int n : {1'000, 10'000, 100'000}) {
            std::vector<double> rssRatios, pssRatios, subjectRss, bareRss, perNodeKb, paintMs, bareMs, stallMs, bareStallMs,
                stallCpuMs, bareStallCpuMs;
            for (int round = 0; round < kMemoryRounds; ++round) {
                Memory subjectMemory, bareMemory;
                if (round % 2 == 0) {
                    subjectMemory = childMemory(self, which, n, geometry);
                    bareMemory = childMemory(QStringLiteral(HOME_BARE_LIST_EXECUTABLE), QStringLiteral("bare"), n, geometry);
                } else {
                    bareMemory = childMemory(QStringLiteral(HOME_BARE_LIST_EXECUTABLE), QStringLiteral("bare"), n, geometry);
                    subjectMemory = childMemory(self, which, n, geometry);
                }
                if (subjectMemory.rss <= 0 || bareMemory.rss <= 0 || subjectMemory.pss <= 0 || bareMemory.pss <= 0) {
                    fprintf(stderr, "a memory child gave no figures\n");
                    return 1;
                }
                printf("  %d nodes, round %d: %s painted %.1f ms, longest stall %.1f ms (CPU in it: thread %.1f, "
                       "process %.1f; longest CPU stretch %.1f), RSS %ld KiB PSS %ld KiB; "
                       "bare painted %.1f ms, longest stall %.1f ms (CPU in it: thread %.1f, process %.1f; longest CPU "
                       "stretch %.1f), RSS %ld KiB PSS %ld KiB\n", n, round + 1, label,
                       subjectMemory.paintMs, subjectMemory.stallMs, subjectMemory.stallThreadCpuMs,
                       subjectMemory.stallProcessCpuMs, subjectMemory.stallCpuMs, subjectMemory.rss,
                       subjectMemory.pss, bareMemory.paintMs, bareMemory.stallMs, bareMemory.stallThreadCpuMs,
                       bareMemory.stallProcessCpuMs, bareMemory.stallCpuMs, bareMemory.rss, bareMemory.pss);
                fflush(stdout);
                rssRatios.push_back(double(subjectMemory.rss) / double(bareMemory.rss));
                pssRatios.push_back(double(subjectMemory.pss) / double(bareMemory.pss));
                subjectRss.push_back(subjectMemory.rss / 1024.0);
                bareRss.push_back(bareMemory.rss / 1024.0);
                perNodeKb.push_back(double(subjectMemory.rss - bareMemory.rss) / n);
                paintMs.push_back(subjectMemory.paintMs);
                bareMs.push_back(bareMemory.paintMs);
                stallMs.push_back(subjectMemory.stallMs);
                bareStallMs.push_back(bareMemory.stallMs);
                stallCpuMs.push_back(subjectMemory.stallCpuMs);
                bareStallCpuMs.push_back(bareMemory.stallCpuMs);
            }
            const auto [rssMin, rssMed, rssMax] = spread(rssRatios);
            const auto [pssMin, pssMed, pssMax] = spread(pssRatios);
            const double goal = n <= 1'000 ? 1.5 : 1.45;
            printf("  idle RSS ratio, %d nodes: min %.2f median %.2f max %.2f (goal <= %.2f) %s\n", n, rssMin, rssMed, rssMax,
                   goal, rssMed <= goal ? "met" : "MISSED");
            printf("  idle PSS ratio, %d nodes: min %.2f median %.2f max %.2f\n", n, pssMin, pssMed, pssMax);
            const QByteArray at = QByteArray::number(n);
            printSpread(("idle RSS, " + at + " nodes").constData(), subjectRss, "MiB");
            printSpread("  bare", bareRss, "MiB");
            printSpread("  beyond the bare list, per node", perNodeKb, "KiB");
            printSpread(("hand-over to drawn rows, " + at + " nodes").constData(), paintMs, "ms");
            printSpread("  bare", bareMs, "ms");
            printSpread("longest interface-thread stall", stallMs, "ms");
            printSpread("  bare", bareStallMs, "ms");
            printSpread("  its own CPU time", stallCpuMs, "ms");
            printSpread("  bare", bareStallCpuMs, "ms");
            const double longest = *std::max_element(stallMs.begin(), stallMs.end());
            printf("  stall goal, %d nodes: none over 100 ms in any round %s\n", n, longest <= 100 ? "met" : "MISSED");
            fflush(stdout);
        }
    }
    return 0;
}
#endif
