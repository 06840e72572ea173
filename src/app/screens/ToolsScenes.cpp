// The tools page's pictures: idle, every tool busy and with its results, the hidden debug mode (verify
// dialog, status card, log viewer, crash card and its confirmation) and the compact widths. Every seam is
// a fake with made-up answers; nothing leaves the process.

#include <algorithm>
#include <tuple>

#include <QDateTime>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <QCoroTimer>

#include "Scenes.h"
#include "app/AppRuntime.h"
#include "engine/CommandRunner.h"
#include "foundation/SecureLogger.h"
#include "screens/tools/DebugModeController.h"
#include "screens/tools/ToolsPageState.h"
#include "screens/tools/ToolsServices.h"

namespace {

// Every answer comes after this long, so that a picture can catch the tools busy.
int g_delayMs = 0;
// Every outside answer fails: no host is reached, and ping ends with exit code 2 and no reply time.
bool g_failing = false;

// Awaited first by the fakes for lookups, connections, HTTP requests and commands. The delay is
// read when the call starts, so a later change of g_delayMs does not shorten a wait already under
// way.
QCoro::Task<void> answerDelay()
{
    // Without a delay the coroutine finishes without suspending, and the answer is there at once.
    if (g_delayMs <= 0)
        co_return;
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(g_delayMs);
    co_await timer;
}

// Answers by host name: a pair of IPv4 and IPv6 for example.com, a literal address for itself, and
// two IPv4 addresses for any other host, such as the github.com typed in by the scenes.
class SceneResolver : public HostResolver {
public:
    QCoro::Task<ResolveResult> resolve(QString host, std::optional<std::chrono::milliseconds>) override
    {
        co_await answerDelay();
        if (host == QLatin1String("example.com"))
            co_return ResolveResult{{"93.184.215.14", "2606:2800:21f:cb07:6820:80da:af6b:8b2c"}, std::nullopt};
        if (host == QLatin1String("1.1.1.1"))
            co_return ResolveResult{{"1.1.1.1"}, std::nullopt};
        co_return ResolveResult{{"203.0.113.20", "203.0.113.21"}, std::nullopt};
    }
};

// Reports made-up connect times from a fixed list, or a refusal while g_failing is set.
class SceneConnector : public TcpConnector {
public:
    QCoro::Task<ProbeResult> tcpConnectTime(QString, int, std::chrono::milliseconds) override
    {
        co_await answerDelay();
        static const int times[] = {23, 27, 21, 25, 24, 29};
        ProbeResult r;
        // A refused attempt returns before the counter moves, so it uses up none of the listed
        // times.
        if (g_failing) {
            r.message = QStringLiteral("Connection refused");
            co_return r;
        }
        r.ok = true;
        // Walks the list and starts over: the first call gives 23, the second 27 and the seventh
        // 23 again. The same connector serves every page of one Fakes, so a second run goes on
        // where the first stopped.
        r.elapsedMs = times[m_next++ % 6];
        r.message = QStringLiteral("ok");
        co_return r;
    }

private:
    int m_next = 0;
};

// One loopback, one private and one link-local address, so that the list is not made up of a
// single kind.
class SceneInterfaces : public InterfaceLister {
public:
    QStringList ipv4Addresses() override { return {"127.0.0.1", "192.168.1.23", "169.254.10.2"}; }
};

class SceneConnectivity : public ConnectivitySource {
public:
    QList<ConnectionKind> connectivityKinds() override { return {ConnectionKind::wifi, ConnectionKind::vpn}; }
};

// Drops the text, so that taking pictures does not overwrite the clipboard of the machine they run
// on.
class SceneClipboard : public Clipboard {
public:
    void setText(const QString&) override {}
};

// A tunnel that is connected and has a local HTTP proxy port, with no listener credentials.
class SceneTunnel : public TunnelProbe {
public:
    QCoro::Task<bool> isConnected() override { co_return true; }
    int proxyHttpPort() override { return 21081; }
    QCoro::Task<std::optional<std::pair<QString, QString>>> listenerCredentials() override { co_return std::nullopt; }
};

// A body that arrives in even pieces and ends after about a second (the public IP: one short piece).
class SceneStream : public HttpStream {
public:
    explicit SceneStream(bool publicIp) : m_publicIp(publicIp) {}
    int status() const override { return 200; }
    // An empty optional marks the end of the body. The public IP comes whole on the first read and
    // the second read ends it; the large body takes 20 reads and ends on the 21st.
    QCoro::Task<std::optional<QByteArray>> read(std::chrono::milliseconds) override
    {
        if (m_publicIp) {
            if (m_sent++ > 0)
                co_return std::nullopt;
            co_return QByteArray("198.51.100.77");
        }
        if (m_sent++ >= 20)
            co_return std::nullopt;
        // This pause does not depend on g_delayMs. 600 KiB every 50 ms is 12,288,000 bytes in
        // about a second, so the speed test has a real duration to divide by.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(50);
        co_await timer;
        co_return QByteArray(600 * 1024, 'x');
    }
    void abort() override {}

private:
    bool m_publicIp;
    int m_sent = 0;
};

// Hands out a made-up stream for each request and opens no connection; timeouts and proxy choices
// are ignored.
class SceneHttp : public HttpClient {
public:
    void setConnectTimeout(std::chrono::milliseconds) override {}
    void setProxyChoice(std::function<std::optional<HttpProxyChoice>()>) override {}
    QCoro::Task<std::unique_ptr<HttpStream>> get(QUrl url, HttpHeaderList, std::chrono::milliseconds) override
    {
        co_await answerDelay();
        // Thrown before any stream exists, so the caller sees a failed lookup and not a broken
        // body.
        if (g_failing)
            throw HttpFailureError(HttpFailure::notResolved, QStringLiteral("Host not found"));
        // The host alone decides which body is served: the short one for the public IP service,
        // the large one for any other address.
        co_return std::make_unique<SceneStream>(url.host() == QLatin1String("api.ipify.org"));
    }
    void close() override {}
};

// Ping answers as Windows does; the DNS flush succeeds.
class SceneRunner : public CommandRunner {
public:
    // Starts no process. Anything but ping is answered as a successful DNS flush, so a tool that
    // runs another command needs its own branch here.
    QCoro::Task<CommandResult> run(QString program, QStringList arguments, std::chrono::milliseconds) override
    {
        co_await answerDelay();
        CommandResult r;
        r.started = true;
        r.exitCode = 0;
        if (program == QLatin1String("ping") && g_failing) {
            r.exitCode = 2;
        } else if (program == QLatin1String("ping")) {
            // The host is taken from the end of the argument list. The check for an empty list is
            // needed because last() requires at least one element.
            const QString host = arguments.isEmpty() ? QString() : arguments.last();
            // A single arg() call fills all three places marked %1.
            r.standardOutput = QStringLiteral("Pinging %1 with 32 bytes of data:\r\nReply from %1: bytes=32 time=18ms TTL=57\r\n"
                                              "Reply from %1: bytes=32 time=17ms TTL=57\r\n")
                                   .arg(host)
                                   .toLocal8Bit();
        } else {
            r.standardOutput = "Windows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n";
        }
        co_return r;
    }
};

// Refuses every code with four tries left, so the scenes cannot turn debug mode on through the
// dialog and start a logger session directly instead.
class SceneDebugBackend : public DebugBackend {
public:
    QCoro::Task<DebugAccessGrant> verifyDebugCode(QString) override
    {
        DebugAccessGrant g;
        g.valid = false;
        g.remainingTries = 4;
        co_return g;
    }
    QCoro::Task<Json> debugLog(QString, QString action) override
    {
        // Just the tail action returns log lines; other actions get a plain confirmation.
        if (action != QLatin1String("tail"))
            co_return Json{{"ok", true}};
        co_return Json{{"logs", Json::array({"[panel] debug logging enabled for device screens-device",
                                             "[panel] user.info served in 38 ms", "[panel] user.sub served in 112 ms"})}};
    }
};

// Being available makes the crash card show, while trigger does nothing, so even a confirmed crash
// would leave the process running.
class SceneCrash : public CrashTriggers {
public:
    bool available() override { return true; }
    void trigger(CrashKind) override {}
};

// Owns what the pages share. The runner and the logger are passed on as raw pointers and the
// lambdas capture this, so a Fakes has to outlive the pages built on it.
struct Fakes {
    std::shared_ptr<SceneResolver> resolver = std::make_shared<SceneResolver>();
    std::shared_ptr<SceneConnector> connector = std::make_shared<SceneConnector>();
    SceneRunner runner;
    SecureLogger logger;

    ToolsServices services()
    {
        ToolsServices s;
        // Runs again for each set of seams. The resolver and the connector are the shared ones,
        // while the interface list, connectivity, clipboard and tunnel are new each time.
        s.tools = [this] {
            ToolsPageState::Seams seams;
            seams.resolver = resolver;
            seams.connector = connector;
            seams.interfaces = std::make_shared<SceneInterfaces>();
            seams.connectivity = std::make_shared<SceneConnectivity>();
            seams.clipboard = std::make_shared<SceneClipboard>();
            seams.tunnel = std::make_shared<SceneTunnel>();
            seams.httpClients = [] { return std::make_unique<SceneHttp>(); };
            seams.runner = &runner;
            seams.endpoints.flushSupported = true;  // the pictures show the Windows flush
            return seams;
        };
        s.debug = [this] {
            DebugModeController::Seams seams;
            seams.backend = std::make_shared<SceneDebugBackend>();
            seams.crash = std::make_shared<SceneCrash>();
            seams.clipboard = std::make_shared<SceneClipboard>();
            // The same logger that render() writes to, which is how a session started there
            // reaches the debug controller.
            seams.logger = &logger;
            return seams;
        };
        return s;
    }
};

// The page inside a stand-in for the shell's side-page frame (background, back arrow and title), mirrored
// for right-to-left languages as the shell's root is.
const char* kFrame = R"(
import QtQuick
import Vabrix.Kit
import Vabrix.Tools
Rectangle {
    id: frame
    property alias page: page
    color: Theme.scaffoldBackground
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true
    Item {
        id: bar
        anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top
        height: 56
        Row {
            anchors.left: parent.left; anchors.leftMargin: 16; anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            Icon { name: "arrow_back"; size: 22; color: Theme.text
                   transform: Scale { origin.x: 11; xScale: frame.LayoutMirroring.enabled ? -1 : 1 } }
            Text { text: qsTrId("tools"); font.pixelSize: 18; font.weight: Font.Bold; color: Theme.text
                   Accessible.role: Accessible.Heading; Accessible.name: text }
        }
    }
    ToolsPage {
        id: page
        anchors.top: bar.bottom; anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
    }
}
)";

// Builds the frame from the QML text above and places it over the window's content. If the text
// does not compile, it prints the errors and returns null. The caller deletes the frame.
QQuickItem* showFrame(SceneContext& c)
{
    QQmlComponent component(c.runtime.engine());
    // The text comes from memory; the URL serves as its base address and as the file name in error
    // messages.
    component.setData(kFrame, QUrl(QStringLiteral("qrc:/scenes/ToolsFrame.qml")));
    if (component.isError() || !component.isReady()) {
        fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return nullptr;
    }
    // Width and height are copied once and not bound, so the window must have its final size
    // before this call. The high z puts the frame above other items in the window.
    const QVariantMap initial{{"parent", QVariant::fromValue(c.window->contentItem())},
                              {"width", c.window->width()},
                              {"height", c.window->height()},
                              {"z", 1000}};
    auto* item = qobject_cast<QQuickItem*>(component.createWithInitialProperties(initial));
    c.spin(150);
    return item;
}

QObject* pageOf(QQuickItem* frame) { return frame ? frame->property("page").value<QObject*>() : nullptr; }

// Gets a controller from the page by property name. A missing frame, a missing page or an object
// of another type all give null.
template <typename T>
T* controller(QQuickItem* frame, const char* name)
{
    QObject* page = pageOf(frame);
    return page ? qobject_cast<T*>(page->property(name).value<QObject*>()) : nullptr;
}

// Scrolls to a share of the scrollable range: 0 is the top and 1 the end. With a content height of
// 1500 in a view of 600 the range is 900, so 0.5 sets contentY to 450.
void scrollTo(SceneContext& c, QQuickItem* frame, double fraction)
{
    QObject* flick = c.find(frame, QStringLiteral("toolsScroll"));
    if (!flick)
        return;
    // Content shorter than the view would give a negative range; the lower bound of zero keeps it
    // at the top.
    const double range = std::max(0.0, flick->property("contentHeight").toDouble() - flick->property("height").toDouble());
    flick->setProperty("contentY", range * fraction);
    c.spin(50);
}

// Invokes the tap method of the item with this name. A missing item is reported on stderr and the
// scenes go on, so a picture may then show the state before the tap.
void tap(SceneContext& c, QQuickItem* root, const QString& name)
{
    if (QObject* o = c.find(root, name))
        QMetaObject::invokeMethod(o, "tap");
    else
        fprintf(stderr, "tools scenes: %s not found\n", qPrintable(name));
}

// Starts the tools one after another without waiting for results, so with a delay set they are all
// at work together. ToolCount serves as the upper bound of the enum.
void runAll(ToolsPageState* tools)
{
    for (int tool = 0; tool < ToolsPageState::ToolCount; ++tool)
        tools->run(tool);
}

// Checks every tool once per round and returns when none is busy. After 100 rounds of 100 it stops
// waiting and the caller goes on regardless.
void waitIdle(SceneContext& c, ToolsPageState* tools)
{
    for (int i = 0; i < 100; ++i) {
        bool busy = false;
        for (int tool = 0; tool < ToolsPageState::ToolCount; ++tool)
            busy = busy || tools->isBusy(ToolsPageState::Tool(tool));
        if (!busy)
            return;
        c.spin(100);
    }
}

// Goes through the pictures in order: the normal run, the failures, debug mode, then the compact
// sizes. The steps share g_delayMs, g_failing and the logger, so each one resets what it changed
// before the next begins.
void render(SceneContext& c)
{
    Fakes fakes;
    // Installed before the first frame is built, so that the page's controllers start out on the
    // fakes.
    ToolsServices::setCurrent(fakes.services());

    // Idle, then every tool at work, then every result.
    QQuickItem* frame = showFrame(c);
    auto* tools = controller<ToolsPageState>(frame, "tools");
    if (!tools) {
        delete frame;
        return;
    }
    c.shot("tools-idle");
    scrollTo(c, frame, 1.0);
    c.shot("tools-idle-end");
    scrollTo(c, frame, 0.0);

    // Much longer than the pauses before the two busy pictures, so no delayed answer arrives
    // between them.
    g_delayMs = 2500;
    tools->setTcpingHostInput("github.com");
    runAll(tools);
    c.spin(300);
    c.shot("tools-busy");
    scrollTo(c, frame, 1.0);
    c.shot("tools-busy-end");
    // Calls already waiting still run out their 2500 ms; those started from now on answer at once.
    g_delayMs = 0;
    waitIdle(c, tools);
    scrollTo(c, frame, 0.0);
    c.shot("tools-results");
    scrollTo(c, frame, 0.5);
    c.shot("tools-results-middle");
    scrollTo(c, frame, 1.0);
    c.shot("tools-results-end");

    // The speed test and ping when nothing answers: each says its cause in the interface's words.
    g_failing = true;
    tools->run(ToolsPageState::SpeedTest);
    tools->run(ToolsPageState::Ping);
    waitIdle(c, tools);
    scrollTo(c, frame, 0.5);
    c.shot("tools-failures-middle");
    scrollTo(c, frame, 1.0);
    c.shot("tools-failures-end");
    // Reset because the later frames run all tools again and should show results.
    g_failing = false;
    delete frame;

    // The hidden debug mode: the gesture opens the verify dialog; a short code shows its error.
    frame = showFrame(c);
    auto* debug = controller<DebugModeController>(frame, "debug");
    if (debug) {
        // Five taps on the title followed by three on the subtitle make up the gesture.
        for (int i = 0; i < 5; ++i)
            debug->onTitleTap();
        for (int i = 0; i < 3; ++i)
            debug->onSubtitleTap();
        c.spin(300);
        c.shot("tools-debug-verify");
        debug->submit(QStringLiteral("2468"));
        c.spin(100);
        c.shot("tools-debug-verify-error");
        // Closes the dialog, so that it does not cover the pictures of the active debug mode.
        debug->cancelVerify();
        c.spin(300);

        // Debug mode on: the pill, the status card, the log viewer with both sections and the crash card.
        const QString token = QStringLiteral("%1.9f3a1c.77be02").arg(QDateTime::currentSecsSinceEpoch() + 3600);
        fakes.logger.startSession(token, std::chrono::minutes(60));
        fakes.logger.log(QStringLiteral("[TunnelService] connect requested: node Tokyo 01"));
        fakes.logger.log(QStringLiteral("[LatencyTest] 12 nodes measured, best 38 ms"));
        // The first load ran when the session opened, before these lines: load once more.
        for (int i = 0; i < 30 && debug->logsLoading(); ++i)
            c.spin(100);
        // Called after the wait above, so that the first load has normally finished before a new
        // one is requested.
        debug->refreshLogs();
        // Waiting for the loading flag alone is not enough: the picture needs the app's own
        // section, so the text is searched for its heading as well. The wait ends after 30 rounds
        // at the latest.
        for (int i = 0; i < 30 && (debug->logsLoading() || debug->logText().indexOf(QLatin1String("App logs")) < 0); ++i)
            c.spin(100);
        c.spin(200);
        c.shot("tools-debug-on");
        scrollTo(c, frame, 1.0);
        c.shot("tools-debug-log");
        tap(c, frame, QStringLiteral("crashSegfaultButton"));
        c.spin(400);
        c.shot("tools-crash-confirm");
        // Searched from the window's content and not from the frame, because the dialog need not
        // lie inside the frame. Cancelling leaves the crash untriggered.
        tap(c, c.window->contentItem(), QStringLiteral("confirmDialogCancel"));
        c.spin(300);
        // The compact frames below use the same logger, so the session is ended here to show them
        // without debug mode.
        fakes.logger.stopSession(true);
        c.spin(100);
    }
    delete frame;

    // Compact: the smallest window the shell allows, and the page as narrow as the side area gets.
    for (const auto& [w, h, name] : {std::tuple{820, 600, "tools-compact"}, std::tuple{560, 600, "tools-narrow"}}) {
        // Comes before showFrame, which takes over the window's size only at creation.
        c.resize(w, h);
        frame = showFrame(c);
        tools = controller<ToolsPageState>(frame, "tools");
        if (tools) {
            tools->setTcpingHostInput("github.com");
            runAll(tools);
            waitIdle(c, tools);
        }
        c.shot(name);
        scrollTo(c, frame, 0.5);
        // The base name gets a suffix for each scroll position, as in tools-compact,
        // tools-compact-middle and tools-compact-end.
        c.shot(QString::fromLatin1(name) + "-middle");
        scrollTo(c, frame, 1.0);
        c.shot(QString::fromLatin1(name) + "-end");
        delete frame;
    }
    c.spin(50);
}

// Runs during static initialisation and makes the group known under the name tools.
const bool registered = registerSceneGroup("tools", render);
const bool fakesRegistered = registerSceneFakes([] {
    static Fakes* idle = new Fakes();  // kept to the end: pages of later groups hold its seams
    // The installed lambdas hold the address of this Fakes, which therefore must not be freed
    // while a page may still use its runner or logger.
    ToolsServices::setCurrent(idle->services());
});

}  // namespace
