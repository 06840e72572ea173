// The home page's node list with 10,000 generated nodes, against the same number of rows in a bare
// Qt Quick window built here (a ListView of plain text rows of the same height, of the home list's own size
// and cache buffer, so both build and show the same rows): time from the data to the first painted list,
// frame time of a scripted scroll, and idle memory (PSS) with 1,000 nodes, each process measuring one
// window. Software rendering, offscreen; ratios are subject ÷ bare. Beside them: a latency test over the
// 10,000 nodes whose results all arrive at once, through the shell's node list into the home page.
// Two subjects: the home page alone ("home"), and the whole signed-in window ("shell": MainShell on its
// home tab, with the node sheet pulled open as a user does to scroll the list); the bare list of each
// stands where that subject's list stands.
//
//   home_list_bench [home|shell]     (default both)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringListModel>
#include <QtQml/qqmlextensionplugin.h>

#include "foundation/DetachedTask.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/ConnectionController.h"
#include "shell/window/NodeListController.h"
#include "shell/window/RootShellNew.h"

Q_IMPORT_QML_PLUGIN(Vabrix_KitPlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_HomePlugin)

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 720;
constexpr int kScrollFrames = 300;
constexpr int kScrollStep = 37;

QList<ServerNode> generate(int n)
{
    static const char* protocols[] = {"vmess", "vless", "trojan", "shadowsocks", "hysteria2", "tuic"};
    QList<ServerNode> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        ServerNode node;
        node.name = QStringLiteral("Node %1 · Region %2").arg(i + 1, 5, 10, QLatin1Char('0')).arg(i % 37);
        node.address = QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256);
        node.port = 443 + i % 7;
        node.protocol = QLatin1String(protocols[i % 6]);
        node.credential = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
        if (i % 5)
            node.latencyMs = 20 + (i * 37) % 400;
        out.append(node);
    }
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

void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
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
    virtual void setData(int n) = 0;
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

struct HomeSubject : Subject {
    Connection connectionBackend;
    Nodes nodesBackend;
    Account accountSource;
    ConnectionController connection{connectionBackend};
    NodeListController nodeList{nodesBackend, [](const ServerNode&) {}, [](NodeListController::ToastKind, const QString&) {}};
    AccountDataController account{accountSource};
    RootShellNew shell{&connection, &nodeList, &account, RootShellNew::Hooks{}};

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
        while (!(page = findNamed(root.get(), QStringLiteral("homePage"))) && t.elapsed() < 30'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!page) {
            fprintf(stderr, "the shell showed no home page\n");
            std::exit(2);
        }
        page->setProperty("sheetSize", 0.94);
        settle(200);
        window.grabWindow();
    }
    void setData(int n) override
    {
        nodesBackend.nodes = generate(n);
        startDetached(nodeList.loadNodes());
    }
    QQuickItem* list() override { return qobject_cast<QQuickItem*>(findNamed(root.get(), QStringLiteral("nodeList"))); }
};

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
    void setData(int n) override
    {
        QStringList names;
        names.reserve(n);
        for (const ServerNode& node : generate(n))
            names << node.name;
        model.setStringList(names);
    }
    QQuickItem* list() override { return root->findChild<QQuickItem*>(QStringLiteral("nodeList")); }
};

struct Figures {
    double firstPaintMs = 0;
    double frameMeanMs = 0;
    double frameP95Ms = 0;
};

Figures measure(Subject& s, int n)
{
    Figures f;
    QElapsedTimer t;
    t.start();
    s.setData(n);
    QQuickItem* list = s.list();
    // The list has rows once the data went through the model and the view built its delegates.
    while (!list || list->property("count").toInt() < n)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    s.window.grabWindow();
    f.firstPaintMs = double(t.nsecsElapsed()) / 1e6;

    QList<double> frames;
    for (int i = 0; i < kScrollFrames; ++i) {
        QElapsedTimer ft;
        ft.start();
        list->setProperty("contentY", list->property("contentY").toDouble() + kScrollStep);
        QCoreApplication::processEvents();
        s.window.grabWindow();
        frames << double(ft.nsecsElapsed()) / 1e6;
    }
    std::sort(frames.begin(), frames.end());
    double sum = 0;
    for (double x : frames)
        sum += x;
    f.frameMeanMs = sum / frames.size();
    f.frameP95Ms = frames.at(int(frames.size() * 0.95));
    return f;
}

long pssKb()
{
    QFile f(QStringLiteral("/proc/self/smaps_rollup"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').first().toLong();
    return -1;
}

// Child mode: one window with n nodes, idle, then its PSS.
int memoryChild(const QString& which, int n, const ListGeometry& g)
{
    std::unique_ptr<Subject> s;
    if (which == QLatin1String("home"))
        s = std::make_unique<HomeSubject>(Kind::home);
    else if (which == QLatin1String("shell"))
        s = std::make_unique<HomeSubject>(Kind::shell);
    else
        s = std::make_unique<BareSubject>(g);
    s->setData(n);
    settle(1500);
    s->window.grabWindow();
    settle(500);
    printf("%ld\n", pssKb());
    return 0;
}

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
ListGeometry homeListGeometry(const QString& self, const QString& which)
{
    QProcess p;
    p.start(self, {QStringLiteral("--geometry"), which});
    p.waitForFinished(120'000);
    const QStringList v = QString::fromLatin1(p.readAllStandardOutput()).trimmed().split('\n').last().split(' ');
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
    NodeListController nodes{backend, [](const ServerNode&) {}, [](NodeListController::ToastKind, const QString&) {}};
    startDetached(nodes.loadNodes());
    while (nodes.count() < n)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    QElapsedTimer t;
    t.start();
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        co_await nodes.runLatencyTest();
        done = true;
    };
    startDetached(run());
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return double(t.nsecsElapsed()) / 1e6;
}

long childPss(const QString& self, const QString& subject, const ListGeometry& g)
{
    QProcess p;
    p.start(self, QStringList{QStringLiteral("--memory"), subject, QStringLiteral("1000")} + geometryArgs(g));
    p.waitForFinished(120'000);
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed().split('\n').last().toLong();
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QUICK_BACKEND", "software");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("VABRIX_QUIET_LOG", "1");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 9 && args.at(1) == QLatin1String("--memory")) {
        const ListGeometry g{args.at(4).toDouble(), args.at(5).toDouble(), args.at(6).toDouble(), args.at(7).toDouble(),
                             args.at(8).toInt()};
        return memoryChild(args.at(2), args.at(3).toInt(), g);
    }

    if (args.size() >= 3 && args.at(1) == QLatin1String("--geometry"))
        return geometryChild(args.at(2) == QLatin1String("shell") ? Kind::shell : Kind::home);

    constexpr int kNodes = 10'000;
    const QString self = app.applicationFilePath();
    QStringList subjects{QStringLiteral("home"), QStringLiteral("shell")};
    if (args.size() >= 2) {
        if (!subjects.contains(args.at(1))) {
            fprintf(stderr, "usage: home_list_bench [home|shell]\n");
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
        Figures subject, bare;
        {
            BareSubject s(geometry);
            bare = measure(s, kNodes);
        }
        {
            HomeSubject s(kind);
            subject = measure(s, kNodes);
        }
        printf("%s, %d nodes, software rendering offscreen; the bare list at %.0f,%.0f %.0fx%.0f, cache buffer %d\n",
               kind == Kind::shell ? "signed-in window (MainShell, home tab, sheet open)" : "home page list", kNodes,
               geometry.x, geometry.y, geometry.width, geometry.height, geometry.cacheBuffer);
        printf("  data to first painted list: %s %.1f ms, bare %.1f ms, ratio %.2f\n", label, subject.firstPaintMs,
               bare.firstPaintMs, subject.firstPaintMs / bare.firstPaintMs);
        printf("  scroll frame (mean): %s %.2f ms, bare %.2f ms, ratio %.2f\n", label, subject.frameMeanMs,
               bare.frameMeanMs, subject.frameMeanMs / bare.frameMeanMs);
        printf("  scroll frame (p95):  %s %.2f ms, bare %.2f ms, ratio %.2f\n", label, subject.frameP95Ms,
               bare.frameP95Ms, subject.frameP95Ms / bare.frameP95Ms);
        if (kind == Kind::home)
            printf("  latency test, %d results at once: %.1f ms\n", kNodes, latencyTestMs(kNodes));
        const long subjectPss = childPss(self, which, geometry);
        const long barePss = childPss(self, QStringLiteral("bare"), geometry);
        printf("  idle PSS, 1000 nodes: %s %ld KiB, bare %ld KiB, ratio %.2f (goal <= 1.3)\n", label, subjectPss, barePss,
               barePss > 0 ? double(subjectPss) / double(barePss) : 0.0);
        fflush(stdout);
    }
    return 0;
}
