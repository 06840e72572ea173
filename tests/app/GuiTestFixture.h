#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "common/BuildPaths.h"
#include "common/TestSupport.h"
#include "foundation/Json.h"

// Sets an environment variable for the clients started while it lives; its earlier value (or its absence)
// comes back after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// A loopback port that takes every connection and drops it: a node the latency test can reach.
class DroppingNode {
public:
    DroppingNode()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                s->disconnectFromHost();
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

// A page on 127.0.0.1 that answers every request with the same body.
class LocalPage {
public:
    explicit LocalPage(QByteArray body) : m_body(std::move(body))
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    s->readAll();
                    s->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(m_body.size())
                             + "\r\nConnection: close\r\n\r\n" + m_body);
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
    QByteArray m_body;
};

// Every text the catalogue holds for key, in any language: the client speaks the machine's language.
inline QStringList catalogueTexts(const char* key)
{
    QFile f(sourceDir() + "/src/shell/l10n/catalogue/messages.json");
    QStringList out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const std::optional<Json> doc = json::parse(f.readAll());
    if (!doc || !doc->contains("messages"))
        return out;
    for (const Json& m : (*doc)["messages"])
        if (m.value("key", std::string()) == key)
            for (const auto& [language, text] : m["text"].items())
                out << json::qstr(text.get<std::string>());
    return out;
}

// The real executable, started offscreen against the local panel and driven through object names over
// its automation socket, as a user would: type, tap, wait for the screen.
class ClientGuiTest : public ::testing::Test {
protected:
    static inline QProcess* s_panel = nullptr;
    static inline QTemporaryDir* s_state = nullptr;
    static inline int s_port = 0;

    static void SetUpTestSuite()
    {
        s_state = new QTemporaryDir;
        s_panel = new QProcess;
        s_panel->start("python3", {sourceDir() + "/tests/peers/panel/panel.py", "--state-dir", s_state->path()});
        const QString portFile = s_state->path() + "/port";
        waitUntil([&] { return QFile::exists(portFile) && QFile::exists(s_state->path() + "/ca.pem"); },
                  std::chrono::seconds(30));
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly))
            s_port = QString::fromLatin1(f.readAll()).trimmed().toInt();
    }
    static void TearDownTestSuite()
    {
        if (s_panel) {
            s_panel->kill();
            s_panel->waitForFinished(5000);
        }
        delete s_panel;
        delete s_state;
        s_panel = nullptr;
        s_state = nullptr;
    }

    // A client still running at the end is asked to quit, and must end on its own and cleanly: a sanitizer
    // report at exit (a leak included) shows as its exit code.
    void TearDown() override
    {
        endClient();
#ifdef Q_OS_LINUX
        if (m_mounted)
            ::umount2(QFile::encodeName(supportFolder()).constData(), MNT_DETACH);
        m_mounted = false;
#endif
    }
    void endClient()
    {
        if (m_client.state() == QProcess::NotRunning)
            return;
        command(Json{{"cmd", "quit"}});
        const bool ended = m_client.waitForFinished(30000);
        if (!ended) {
            m_client.kill();
            m_client.waitForFinished(5000);
        }
        EXPECT_TRUE(ended) << "the client did not end after quit";
        if (ended) {
            EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit) << "the client crashed on its way out";
            EXPECT_EQ(m_client.exitCode(), 0) << "the client's exit code after quit";
        }
    }

    QString supportFolder() const { return m_home.path() + "/support"; }
    // The support folder on a small file system of its own, which a test can fill; false where this machine
    // does not allow one (it takes root and tmpfs). It is unmounted once the client has ended.
    bool mountSmallSupportFolder()
    {
#ifdef Q_OS_LINUX
        if (!m_mounted && ::geteuid() == 0 && QDir().mkpath(supportFolder()))
            m_mounted = ::mount("tmpfs", QFile::encodeName(supportFolder()).constData(), "tmpfs", 0, "size=16m,mode=0700") == 0;
#endif
        return m_mounted;
    }
    // Takes every free byte of the support folder (mounted small first), until releaseSupportFolder.
    void fillSupportFolder()
    {
        ASSERT_TRUE(m_mounted) << "filling a support folder that is not a small file system of its own";
        QFile f(supportFolder() + "/filler");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
        const QByteArray page(4096, 'f');
        while (f.write(page) == page.size() && f.flush()) {
        }
        while (f.write("f", 1) == 1 && f.flush()) {
        }
    }
    void releaseSupportFolder() { QFile::remove(supportFolder() + "/filler"); }

    // The stand-in core's switches, which it reads from a file of "NAME=value" lines at every lookup (a line
    // wins over the environment): every client started here is pointed at the file, so a test can change
    // the core of a client that already runs. An empty value turns the switch off.
    QString coreSwitchesPath() const { return m_home.path() + "/core-switches.txt"; }
    void setCoreSwitch(const char* name, const QByteArray& value)
    {
        if (value.isEmpty())
            m_coreSwitches.erase(name);
        else
            m_coreSwitches[name] = value;
        QByteArray lines;
        for (const auto& [switchName, switchValue] : m_coreSwitches)
            lines += switchName + '=' + switchValue + '\n';
        QFile f(coreSwitchesPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(lines);
    }
    void clearCoreSwitches()
    {
        m_coreSwitches.clear();
        QFile::remove(coreSwitchesPath());
    }
    // Holds every start of the core for that long, so a connect stays on its core's start (and its
    // connecting state on screen) as long; zero lets the core start at once again.
    void holdCoreStart(std::chrono::milliseconds hold)
    {
        setCoreSwitch("BEGIN_DELAY_MS", hold.count() > 0 ? QByteArray::number(qint64(hold.count())) : QByteArray());
    }

    // Waits for a condition about the client, asking again at a steady pace rather than back to back: each
    // question costs the client a walk of its object tree, and asked without a pause they kept both the
    // test and the client busy, taking the machine from the very work the test waits for. Member calls
    // and the test bodies find this one before the shared helper.
    static bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        QDeadlineTimer deadline(limit);
        while (!predicate()) {
            if (deadline.hasExpired())
                return predicate();
            spinFor(std::min(kPollInterval, std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0))));
        }
        return true;
    }
    static constexpr std::chrono::milliseconds kPollInterval{40};

    // A port for the client's own listeners (see unpooledPorts).
    static quint16 freePort() { return unpooledPorts(1).value(0); }

    // The client's local proxy listens on free ports of its own: the defaults (21080/21081) may be held by
    // another test running beside this one, and a connect would then fail for a reason not under test.
    void seedLocalProxyPorts()
    {
        const QString path = m_home.path() + "/support/preferences.json";
        QDir().mkpath(m_home.path() + "/support");
        Json prefs = Json::object();
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly)) {
            if (const std::optional<Json> read = json::parse(existing.readAll()); read && read->is_object())
                prefs = *read;
            existing.close();
        }
        if (prefs.contains("settings_local_socks_port"))
            return;
        quint16 socks = freePort();
        quint16 http = freePort();
        while (http == socks)
            http = freePort();
        prefs["settings_local_socks_port"] = int(socks);
        prefs["settings_local_http_port"] = int(http);
        QFile out(path);
        if (out.open(QIODevice::WriteOnly))
            out.write(json::toBytes(prefs));
    }

    void startClient(const QString& baseUrl)
    {
        seedLocalProxyPorts();
        m_socketName = "vabrix-gui-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VABRIX_HOME", m_home.path());
        env.insert("VABRIX_API_BASE_URLS", baseUrl);
        env.insert("VABRIX_EXTRA_CA_FILE", s_state->path() + "/ca.pem");
        env.insert("VABRIX_AUTOMATION", m_socketName);
        env.insert("OZM_STANDIN_SWITCH_FILE", coreSwitchesPath());
        // VABRIX_GUI_CLIENT_LOG=1 lets the client's log reach the console when a step needs explaining.
        if (qEnvironmentVariableIsSet("VABRIX_GUI_CLIENT_LOG"))
            env.remove("VABRIX_QUIET_LOG");
        else
            env.insert("VABRIX_QUIET_LOG", "1");
        m_client.setProcessEnvironment(env);
        // A forwarded channel is never redirected: a test that reads the error output has it in a file of its
        // own and nothing forwarded; otherwise it reaches the test's own error output.
        const bool log = qEnvironmentVariableIsSet("VABRIX_GUI_CLIENT_LOG");
        if (!m_errorFile.isEmpty())
            m_client.setProcessChannelMode(log ? QProcess::ForwardedOutputChannel : QProcess::SeparateChannels);
        else
            m_client.setProcessChannelMode(log ? QProcess::ForwardedChannels : QProcess::ForwardedErrorChannel);
        if (!log)
            m_client.setStandardOutputFile(QProcess::nullDevice());
        if (!m_errorFile.isEmpty())
            m_client.setStandardErrorFile(m_errorFile);
        m_client.start(m_executable.isEmpty() ? QString::fromUtf8(VABRIX_EXECUTABLE) : m_executable, {});
        ASSERT_TRUE(m_client.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] {
            m_socket.connectToServer(m_socketName);
            return m_socket.waitForConnected(200);
        }, std::chrono::seconds(60))) << "the client did not open its automation socket";
    }

    // The number of visible objects of that name (the delegates of a list share one).
    int count(const char* object)
    {
        const Json r = command(Json{{"cmd", "count"}, {"object", object}});
        return r.contains("count") && r["count"].is_number_integer() ? r["count"].get<int>() : 0;
    }
    static constexpr const char* kInternetSettings =
        "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    // The emulated registry the client writes the system proxy into (inside its support folder).
    Json internetSettings()
    {
        QFile f(m_home.path() + "/support/winsys_registry.json");
        if (!f.open(QIODevice::ReadOnly))
            return Json::object();
        const std::optional<Json> all = json::parse(f.readAll());
        if (!all || !all->is_object() || !all->contains(kInternetSettings))
            return Json::object();
        return (*all)[kInternetSettings];
    }
    // The routing of the configuration the stand-in core was last started with: "rule" when it sends
    // mainland addresses direct, "global" when it does not, "" before any start.
    QString coreRouteMode()
    {
        QFile f(m_home.path() + "/core-config.json");
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const std::optional<Json> doc = json::parse(f.readAll());
        if (!doc || !doc->is_object() || !doc->contains("R") || !(*doc)["R"].contains("rl"))
            return {};
        for (const Json& rule : (*doc)["R"]["rl"])
            if (rule.is_object() && rule.contains("ip") && rule["ip"].is_array())
                for (const Json& ip : rule["ip"])
                    if (ip == "geoip:cn")
                        return QStringLiteral("rule");
        return QStringLiteral("global");
    }
    void seedRegistry(const Json& values)
    {
        QDir().mkpath(m_home.path() + "/support");
        QFile f(m_home.path() + "/support/winsys_registry.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        Json all = Json::object();
        all[kInternetSettings] = values;
        f.write(json::toBytes(all));
    }
    Json command(const Json& c)
    {
        if (m_socket.state() != QLocalSocket::ConnectedState)
            return Json{{"ok", false}};
        m_socket.write(json::toBytes(c) + '\n');
        m_socket.flush();
        ::waitUntil([&] { return m_socket.canReadLine() || m_socket.waitForReadyRead(50); }, std::chrono::seconds(20));
        return json::parse(m_socket.readLine()).value_or(Json{{"ok", false}});
    }
    bool visible(const QString& name, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        return waitUntil([&] { return command(Json{{"cmd", "find"}, {"object", json::utf8(name)}})["ok"] == true; }, limit);
    }
    QString text(const QString& object, const char* property = "text")
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", json::utf8(object)}, {"property", property}});
        return r.contains("value") && r["value"].is_string() ? json::qstr(r["value"].get<std::string>()) : QString();
    }
    // The node list on screen, its sheet opened where the rows are not shown yet.
    bool showNodes()
    {
        if (!waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(20))
            && visible("nodeSheetHandle", std::chrono::seconds(5)))
            tap("nodeSheetHandle");
        return waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(60));
    }
    // The names of the node rows on screen, in their order.
    QStringList nodeNames()
    {
        QStringList names;
        const int n = count("nodeTile");
        for (int i = 0; i < n; ++i) {
            const Json r = command(Json{{"cmd", "get"}, {"object", "nodeTile"}, {"index", i}, {"property", "nodeName"}});
            if (r.contains("value") && r["value"].is_string())
                names << json::qstr(r["value"].get<std::string>());
        }
        return names;
    }
    // A port setting as the preferences file holds it (0: none).
    int storedPort(const char* key)
    {
        QFile f(m_home.path() + "/support/preferences.json");
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        const std::optional<Json> prefs = json::parse(f.readAll());
        return prefs && prefs->contains(key) && (*prefs)[key].is_number_integer() ? (*prefs)[key].get<int>() : 0;
    }
    // Whether something accepts connections on that loopback port.
    static bool listening(int port)
    {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(port));
        const bool up = probe.waitForConnected(1000);
        probe.abort();
        return up;
    }
    // A property of an object as the client reads it (null when there is no such object or property).
    Json property(const char* object, const char* name)
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", object}, {"property", name}});
        return r.contains("value") ? r["value"] : Json();
    }
    // Whether a toast of that kind and text was shown in the last half minute (0 success, 1 error, 2 warning,
    // 3 info; -1 any): read from the client's own record, since a toast is on screen for two seconds only.
    bool toastShown(const QString& expected, int kind = -1)
    {
        const Json r = command(Json{{"cmd", "toasts"}});
        if (!r.contains("toasts") || !r["toasts"].is_array())
            return false;
        for (const Json& t : r["toasts"])
            if ((kind < 0 || t.value("type", -1) == kind) && json::qstr(t.value("text", std::string())) == expected)
                return true;
        return false;
    }
    // What the toasts on screen say now: the visible toast boxes, read through the object lookup.
    QStringList toastsOnScreen()
    {
        QStringList out;
        for (int i = 0, n = count("toast"); i < n; ++i) {
            const Json r = command(Json{{"cmd", "get"}, {"object", "toast"}, {"index", i}, {"property", "text"}});
            if (r.contains("value") && r["value"].is_string())
                out << json::qstr(r["value"].get<std::string>());
        }
        return out;
    }
    // What a user reads on screen now: every text drawn inside the window (dialogs and toasts included), each
    // with the name of the nearest named item around it.
    struct ScreenText {
        QString object;
        QString text;
    };
    QList<ScreenText> screenTexts()
    {
        QList<ScreenText> out;
        const Json r = command(Json{{"cmd", "screenTexts"}});
        for (const Json& t : r.value("texts", Json::array()))
            out.append({json::qstr(t.value("object", std::string())), json::qstr(t.value("text", std::string()))});
        return out;
    }
    struct ToastSeen {
        QString text;           // the text of texts the record holds, empty when none
        bool onScreen = false;  // whether it was also read on screen
    };
    // Waits for a toast that says one of texts (of that kind, -1 any): until the record holds it and it has been
    // read on screen, or the limit passes. The screen is read at every turn, before the record, so a toast
    // recorded between the two reads is still read on screen at the next turn, within its two seconds.
    ToastSeen waitForToast(const QStringList& texts, int kind = -1, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        ToastSeen seen;
        waitUntil([&] {
            if (!seen.onScreen)
                for (const QString& t : toastsOnScreen())
                    seen.onScreen = seen.onScreen || texts.contains(t);
            for (const QString& t : texts)
                if (seen.text.isEmpty() && toastShown(t, kind))
                    seen.text = t;
            return !seen.text.isEmpty() && seen.onScreen;
        }, limit);
        return seen;
    }
    void type(const char* object, const char* value) { command(Json{{"cmd", "type"}, {"object", object}, {"text", value}}); }
    void tap(const char* object) { command(Json{{"cmd", "tap"}, {"object", object}}); }
    // The name of the nearest named item at or around the keyboard focus.
    QString focused()
    {
        const Json r = command(Json{{"cmd", "focused"}});
        return r.contains("object") && r["object"].is_string() ? json::qstr(r["object"].get<std::string>()) : QString();
    }
    // A key to whatever has the focus: "Tab", "Backtab", "Space", "Return", "Escape".
    void key(const char* name) { command(Json{{"cmd", "key"}, {"key", name}}); }
    // What a screen reader finds on the object: role, name, checked, disabled, focusable, actions.
    Json reader(const char* object, int index = 0)
    {
        return command(Json{{"cmd", "reader"}, {"object", object}, {"index", index}});
    }
    void grab(const QString& name)
    {
        const QString dir = QDir::currentPath() + "/screens";
        QDir().mkpath(dir);
        command(Json{{"cmd", "grab"}, {"path", json::utf8(dir + "/" + name + ".png")}});
    }

    // Signs in with the demo account of the local panel and waits for the signed-in window.
    bool signInWithDemoAccount()
    {
        if (!visible("submitButton"))
            return false;
        type("emailField", "demo@vabrix.test");
        type("passwordField", "demo-password-1");
        tap("submitButton");
        return visible(kSignedInObject);
    }
    // Signs out by the profile page's button (the page must be open): one tap brings back the sign-in
    // screen, with nothing asked in between.
    bool signOutFromProfile()
    {
        if (!visible("logoutButton"))
            return false;
        tap("logoutButton");
        return visible("submitButton");
    }
    // What the signed-in window is found by.
    static constexpr const char* kSignedInObject = "mainShell";

    QString panelUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(s_port); }

    // A call to one of the local panel's own routes (its switches, its state), trusting the test CA: the
    // answer's body, or nothing when the call failed. It names the server "localhost", which keeps the
    // trusted certificate while the panel's TLS failure switch is on.
    static std::optional<QByteArray> callPanel(const QString& route, const std::optional<Json>& body = std::nullopt)
    {
        if (!s_state || s_port <= 0)
            return std::nullopt;
        QStringList args = {"-c",
            "import json,ssl,sys,urllib.request as u;"
            "c=ssl.create_default_context(cafile=sys.argv[2]);"
            "d=sys.argv[3].encode() if len(sys.argv)>3 else None;"
            "r=u.Request(sys.argv[1],data=d,headers={'Content-Type':'application/json'});"
            "sys.stdout.write(u.urlopen(r,context=c).read().decode())",
            QStringLiteral("https://localhost:%1").arg(s_port) + route, s_state->path() + "/ca.pem"};
        if (body)
            args << QString::fromUtf8(json::toBytes(*body));
        QProcess call;
        call.start("python3", args);
        if (!call.waitForFinished(30000) || call.exitStatus() != QProcess::NormalExit || call.exitCode() != 0)
            return std::nullopt;
        return call.readAllStandardOutput();
    }
    // Whether a page on this machine loads through the client's local HTTP proxy.
    static bool fetchThrough(int proxyPort, quint16 pagePort)
    {
        QNetworkAccessManager nam;
        nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(proxyPort)));
        QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(QStringLiteral("http://localhost:%1/").arg(pagePort))));
        waitUntil([&] { return reply->isFinished(); }, std::chrono::seconds(10));
        const bool ok = reply->isFinished() && reply->error() == QNetworkReply::NoError;
        reply->deleteLater();
        return ok;
    }
    // The panel's answer as JSON; an empty object when it does not answer.
    static Json panel(const QString& route, const std::optional<Json>& body = std::nullopt)
    {
        const std::optional<QByteArray> reply = callPanel(route, body);
        return reply ? json::parse(*reply).value_or(Json::object()) : Json::object();
    }
    // Changes the panel's behaviour through its control route (null removes a switch); answers whether it
    // took the change.
    static bool controlPanel(const Json& switches) { return callPanel(QStringLiteral("/__control"), switches).has_value(); }

    QTemporaryDir m_home;
    // Where the next started client's error output goes (sanitizer reports, the toolkit's warnings), for a
    // test that reads it; empty: to the test's own error output.
    QString m_errorFile;
    // The executable the next client is started from; empty: the build's own.
    QString m_executable;
    QProcess m_client;
    QLocalSocket m_socket;
    QString m_socketName;
    bool m_mounted = false;
    std::map<QByteArray, QByteArray> m_coreSwitches;
};

