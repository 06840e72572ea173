// The home tab in every state of the connect button, the open node sheet with a search, the compact
// window, and the connection history with its detail sheet.
#include <QQuickItem>
#include <QQuickWindow>

#include "DemoShell.h"
#include "Scenes.h"
#include "foundation/AwaitLatch.h"
#include "foundation/DetachedTask.h"
#include "screens/home/HomeServices.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/NodeListController.h"
#include "shell/window/RootShellNewState.h"
#include "subscription/CompactOutbound.h"

#include <QCoroSignal>

namespace {

// Returns at once for a null or already set latch. The isSet() test matters because a signal sent
// before the wait began would be missed, and the coroutine would then never resume.
QCoro::Task<void> passLatch(AwaitLatch* latch)
{
    if (latch && !latch->isSet())
        co_await qCoro(latch, &AwaitLatch::fired);
}

// A connection whose connect and disconnect wait until the scene lets them finish, so the in-between
// states stay on screen.
class SceneConnection : public ConnectionBackend {
public:
    // Borrowed pointers to latches owned by the scene; null means no waiting. A latch must outlive
    // each call that may still look at it.
    AwaitLatch* connectGate = nullptr;
    AwaitLatch* disconnectGate = nullptr;
    bool answer = true;
    bool disconnectAnswer = true;
    std::optional<QString> drop;
    QCoro::Task<bool> connect(ServerNode, RouteMode) override
    {
        co_await passLatch(connectGate);
        // Set after the gate, so while a connect is held the backend still reports no tunnel and
        // no traffic.
        m_running = answer;
        co_return answer;
    }
    QCoro::Task<bool> disconnect() override
    {
        co_await passLatch(disconnectGate);
        // A refusal leaves m_running true, so the tunnel still counts as connected.
        if (!disconnectAnswer)
            co_return false;
        m_running = false;
        co_return true;
    }
    // A real refusal text of the engine, long enough to wrap.
    std::optional<QString> lastErrorMessage() const override
    {
        return QString::fromUtf8("Local proxy port already in use: 21080, 21081. Close the conflicting app or change "
                                 "the port in Settings → Local Proxy.");
    }
    std::optional<bool> tunnelConnected() const override { return m_running; }
    std::optional<QString> dropReason() const override { return drop; }
    // Ends the session without going through disconnect(), as when the core stops by itself.
    void stopRunning() { m_running = false; }
    QCoro::Task<QList<ServerNode>> fetchNodes() override { co_return DemoShell::demoNodes(); }
    std::optional<std::pair<qint64, qint64>> trafficCounters() override
    {
        if (!m_running)
            return std::nullopt;
        // Totals rise by a fixed step per call, so a rate needs two samples to compare.
        m_up += 90'000;
        m_down += 1'300'000;
        return std::make_pair(m_up, m_down);
    }
    QCoro::Task<void> addHistory(ConnectionHistoryEntry) override { co_return; }
    QCoro::Task<bool> confirmAdminRestart(QString, QString, QString, QString) override { co_return false; }
    QCoro::Task<ElevationResult> restartElevated() override { co_return ElevationResult::cancelled; }

private:
    bool m_running = false;
    qint64 m_up = 0;
    qint64 m_down = 0;
};

// Fixed dates keep the history pictures the same from run to run. The entries run from newest to
// oldest over two days, and the second and third leave fields unset to show sparse records.
QList<ConnectionHistoryEntry> demoHistory()
{
    QList<ConnectionHistoryEntry> out;
    const QDate day(2026, 12, 14);
    ConnectionHistoryEntry a;
    a.date = QDateTime(day, QTime(21, 42));
    a.node = QString::fromUtf8("🇯🇵 Tokyo 01");
    a.uploadMb = 48.2;
    a.downloadMb = 1536.0;
    // 3 hours, 7 minutes and 12 seconds, or 11,232 seconds, so that hours, minutes and seconds all
    // have something to show.
    a.durationSeconds = 3 * 3600 + 7 * 60 + 12;
    a.server = QStringLiteral("node3.vabrix.test");
    a.port = 443;
    a.protocol = QStringLiteral("trojan");
    a.network = QStringLiteral("ws");
    // Log times are in seconds: the first line is one hour before the entry's date and the second
    // 65 seconds after that.
    const qint64 ts = a.date.toSecsSinceEpoch() - 3600;
    a.accessLog = QList<Json>{Json{{"dest", "www.example.test:443"}, {"out", "proxy"}, {"ts", ts}},
                              Json{{"dest", "cdn.example.test:443"}, {"out", "direct"}, {"ts", ts + 65}}};
    out << a;
    ConnectionHistoryEntry b;
    b.date = QDateTime(day, QTime(9, 5));
    b.node = QString::fromUtf8("🇸🇬 Singapore 01 — a node with a rather long name to see it cut off");
    b.uploadMb = 0.4;
    b.downloadMb = 12.75;
    b.durationSeconds = 59;
    b.protocol = QStringLiteral("vless");
    out << b;
    ConnectionHistoryEntry c;
    c.date = QDateTime(day.addDays(-1), QTime(23, 0));
    c.node = QString::fromUtf8("🇺🇸 Los Angeles 01");
    c.uploadMb = 2.0;
    c.downloadMb = 880.1;
    c.durationSeconds = 1800;
    out << c;
    return out;
}

// Borrows the nodes and account of a DemoShell but drives its own connection, whose gates and
// answers can be changed between shots. Pictures are taken in one long sequence, and each step
// starts from the connection state the step before it left, so moving or removing a toggle changes
// the later pictures.
void render(SceneContext& c)
{
    DemoShell demo;
    demo.load();
    if (!demo.nodeList()->nodes() || demo.nodeList()->nodes()->isEmpty())
        return;
    // Backend, connection and shell are declared in the order they depend on each other, so they
    // are destroyed in reverse and none outlives what it points to.
    SceneConnection backend;
    ConnectionMixin connection(backend);
    connection.setLabels(ConnectionLabels::current());  // as the signed-in shell does, in the picture's language
    RootShellNewState shell(&connection, demo.nodeList(), demo.account(), RootShellNewState::Hooks{});
    const QList<ServerNode> nodes = *demo.nodeList()->nodes();

    std::map<QString, TagRate> rates;
    // A plain QObject stands in for the source of rate changes: its objectNameChanged signal tells
    // the listener to read the rates again. Qt sends that signal only when the name really
    // changes, so the name has to go back to empty before "rates" can notify again.
    QObject rateNotifier;
    HomeServices services = HomeServices::defaults();
    services.history = [] { return demoHistory(); };
    services.removeHistoryEntry = [](int) -> QCoro::Task<void> { co_return; };
    services.clearHistory = []() -> QCoro::Task<void> { co_return; };
    // The history doesn't change while a page is open, so the listener is dropped and an empty
    // connection returned.
    services.watchHistory = [](QObject*, HomeServices::Listener) { return QMetaObject::Connection(); };
    services.tagRates = [&rates] { return rates; };
    services.watchRates = [&rateNotifier](QObject* context, HomeServices::Listener l) {
        return QObject::connect(&rateNotifier, &QObject::objectNameChanged, context, std::move(l));
    };
    services.latencyMultiplier = [] { return 1.0; };
    services.homeLayout = [] { return QStringLiteral("default"); };
    services.accentColor = []() -> std::optional<QString> { return std::nullopt; };
    services.copyToClipboard = [](const QString&) {};
    services.showSuccessToast = [](const QString&) {};
    // Kept so the end of the function can put it back. The services installed next refer to locals
    // of this function, so there must be no early return from here on.
    const HomeServices previous = HomeServices::current();
    HomeServices::setCurrent(services);

    const QVariantMap props{{"shell", QVariant::fromValue(&shell)}, {"opaque", true}};
    connection.setSelectedNode(nodes.first());
    QQuickItem* page = c.showPage(QUrl("qrc:/Vabrix/Home/HomePage.qml"), props);
    if (page) {
        c.shot("home-disconnected");

        AwaitLatch connectGate;
        // The gate has to be in place before toggle(), as the backend looks at it when the connect
        // starts. The connect then stays pending until set() is called after the shot.
        backend.connectGate = &connectGate;
        connection.toggle();
        c.shot("home-connecting");

        connectGate.set();
        c.spin(1300);  // two samples give the rates
        // Filled before the notifier fires, because the listener reads the map in response. The
        // key must be the tag of the selected node for the figures to belong to it.
        rates = {{outboundTagForNode(nodes.first()), TagRate{23'000, 1'450'000}}};
        rateNotifier.setObjectName(QStringLiteral("rates"));
        c.shot("home-connected");

        AwaitLatch disconnectGate;
        backend.disconnectGate = &disconnectGate;
        connection.toggle();
        c.shot("home-disconnecting");
        disconnectGate.set();
        c.spin(100);
        rates.clear();
        rateNotifier.setObjectName(QString());

        // Without a gate the connect finishes at once, and the false answer turns it into the
        // error state, with the text from lastErrorMessage().
        backend.connectGate = nullptr;
        backend.answer = false;
        connection.toggle();
        c.spin(100);
        c.shot("home-error");

        // A disconnect the engine refused: still connected, and the line under the state says so.
        backend.answer = true;
        connection.toggle();
        c.spin(700);
        // Only the answer changes; the latch from the earlier disconnect is already set, so this
        // one doesn't wait. The answer is put back after the shot, or the later disconnects would
        // be refused too.
        backend.disconnectAnswer = false;
        connection.toggle();
        c.spin(100);
        c.shot("home-disconnect-failed");
        backend.disconnectAnswer = true;

        // The core died under a running session.
        backend.drop = QStringLiteral("core exited unexpectedly (signal 11)");
        // The reason and the stopped state are both in place before the controller is told, so it
        // finds them if it asks the backend.
        backend.stopRunning();
        connection.onTunnelStateChanged(false);
        c.spin(100);
        c.shot("home-dropped");
        backend.drop.reset();
        // A connect and then a disconnect take the connection from the dropped state back to a
        // plain disconnected one for the pages that follow.
        connection.toggle();
        c.spin(100);
        connection.toggle();
        c.spin(100);
        delete page;
    }

    // The open sheet with a search typed.
    page = c.showPage(QUrl("qrc:/Vabrix/Home/HomePage.qml"), props);
    if (page) {
        page->setProperty("sheetSize", 0.94);
        if (QObject* field = c.find(page, QStringLiteral("nodeSearchField")))
            field->setProperty("text", QStringLiteral("Tok"));
        c.spin(500);
        c.shot("home-sheet-search");
        delete page;
        // The query lives in the shell, which outlasts the page, so it is cleared to keep the
        // search out of the next picture.
        shell.setNodeSearchQuery(QString());
    }

    c.resize(820, 600);
    page = c.showPage(QUrl("qrc:/Vabrix/Home/HomePage.qml"), props);
    if (page) {
        c.shot("home-compact");
        // Connected at the compact width: the traffic card shares the top row with the history button.
        backend.answer = true;
        // The latch this pointed to was local to the first block and is gone, so the pointer must
        // be cleared before the disconnect below reads it.
        backend.disconnectGate = nullptr;
        connection.toggle();
        c.spin(1300);
        rates = {{outboundTagForNode(nodes.first()), TagRate{23'000, 1'450'000}}};
        rateNotifier.setObjectName(QStringLiteral("rates"));
        c.shot("home-compact-connected");
        connection.toggle();
        c.spin(100);
        rates.clear();
        rateNotifier.setObjectName(QString());
        delete page;
    }
    // Back from the compact size, so the history pages are drawn in a larger window.
    c.resize(1000, 720);

    page = c.showPage(QUrl("qrc:/Vabrix/Home/ConnectionHistoryPage.qml"), {{"opaque", true}});
    if (page) {
        c.shot("history");
        const QList<ConnectionHistoryEntry> history = demoHistory();
        // The key is the entry's date in milliseconds, an underscore and 0 for the first entry. It
        // matches the page's list because demoHistory() gives the same dates on each call.
        const QString key = QString::number(history.first().date.toMSecsSinceEpoch()) + QStringLiteral("_0");
        // A QML function takes its untyped arguments as QVariant, so the key has to be passed as
        // one for the call to be found.
        QMetaObject::invokeMethod(page, "showDetail", Q_ARG(QVariant, key));
        c.shot("history-detail");
        delete page;
    }
    // Installed before a new page is created, so that page sees an empty history from the start.
    services.history = [] { return QList<ConnectionHistoryEntry>{}; };
    HomeServices::setCurrent(services);
    page = c.showPage(QUrl("qrc:/Vabrix/Home/ConnectionHistoryPage.qml"), {{"opaque", true}});
    if (page) {
        c.shot("history-empty");
        delete page;
    }
    // Needed before returning, because the scene's services hold references to rates and
    // rateNotifier, which end with this function.
    HomeServices::setCurrent(previous);
}

const bool registered = registerSceneGroup("home", render);

}  // namespace
