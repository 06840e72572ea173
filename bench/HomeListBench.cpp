// The home page's node list with 10,000 generated nodes, against the same number of rows in a bare
// Qt Quick window built here (a ListView of plain text rows of the same height): time from the data to the
// first painted list, frame time of a scripted scroll, and idle memory (PSS) with 1,000 nodes, each
// process measuring one window. Software rendering, offscreen; ratios are home ÷ bare.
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

struct HomeSubject : Subject {
    Connection connectionBackend;
    Nodes nodesBackend;
    Account accountSource;
    ConnectionController connection{connectionBackend};
    NodeListController nodeList{nodesBackend, [](const ServerNode&) {}, [](NodeListController::ToastKind, const QString&) {}};
    AccountDataController account{accountSource};
    RootShellNew shell{&connection, &nodeList, &account, RootShellNew::Hooks{}};

    ~HomeSubject() override { root.reset(); }
    HomeSubject()
    {
        engine.addImportPath(QStringLiteral("qrc:/"));
        build("import QtQuick\nimport Vabrix.Home\nHomePage { opaque: true; sheetSize: 0.94 }\n", QUrl("qrc:/bench/Home.qml"),
              {{"shell", QVariant::fromValue(&shell)}});
    }
    void setData(int n) override
    {
        nodesBackend.nodes = generate(n);
        startDetached(nodeList.loadNodes());
    }
    QQuickItem* list() override { return root->findChild<QQuickItem*>(QStringLiteral("nodeList")); }
};

struct BareSubject : Subject {
    QStringListModel model;
    ~BareSubject() override { root.reset(); }
    BareSubject()
    {
        engine.rootContext()->setContextProperty("names", &model);
        build("import QtQuick\nRectangle { color: '#f4f4f8'\n"
              " ListView { objectName: 'nodeList'; anchors.fill: parent; anchors.margins: 16; clip: true; model: names\n"
              "  delegate: Rectangle { width: ListView.view.width; height: 68; radius: 16; color: 'white'; border.color: '#ddd'\n"
              "   Text { anchors.verticalCenter: parent.verticalCenter; x: 56; text: display; font.pixelSize: 15 } } } }\n",
              QUrl("qrc:/bench/Bare.qml"), {});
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
int memoryChild(const QString& which, int n)
{
    std::unique_ptr<Subject> s;
    if (which == QLatin1String("home"))
        s = std::make_unique<HomeSubject>();
    else
        s = std::make_unique<BareSubject>();
    s->setData(n);
    settle(1500);
    s->window.grabWindow();
    settle(500);
    printf("%ld\n", pssKb());
    return 0;
}

long childPss(const QString& self, const QString& which)
{
    QProcess p;
    p.start(self, {QStringLiteral("--memory"), which, QStringLiteral("1000")});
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
    if (args.size() >= 4 && args.at(1) == QLatin1String("--memory"))
        return memoryChild(args.at(2), args.at(3).toInt());

    constexpr int kNodes = 10'000;
    Figures home, bare;
    {
        BareSubject s;
        bare = measure(s, kNodes);
    }
    {
        HomeSubject s;
        home = measure(s, kNodes);
    }
    printf("home list, %d nodes, software rendering offscreen\n", kNodes);
    printf("  data to first painted list: home %.1f ms, bare %.1f ms, ratio %.2f\n", home.firstPaintMs, bare.firstPaintMs,
           home.firstPaintMs / bare.firstPaintMs);
    printf("  scroll frame (mean): home %.2f ms, bare %.2f ms, ratio %.2f\n", home.frameMeanMs, bare.frameMeanMs,
           home.frameMeanMs / bare.frameMeanMs);
    printf("  scroll frame (p95):  home %.2f ms, bare %.2f ms, ratio %.2f\n", home.frameP95Ms, bare.frameP95Ms,
           home.frameP95Ms / bare.frameP95Ms);
    const long homePss = childPss(app.applicationFilePath(), QStringLiteral("home"));
    const long barePss = childPss(app.applicationFilePath(), QStringLiteral("bare"));
    printf("  idle PSS, 1000 nodes: home %ld KiB, bare %ld KiB, ratio %.2f (goal <= 1.3)\n", homePss, barePss,
           barePss > 0 ? double(homePss) / double(barePss) : 0.0);
    return 0;
}
