#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

#include "common/TestSupport.h"
#include "foundation/Json.h"

// The real executable, started offscreen against the local panel and driven through object names over
// its automation socket, as a user would: type, tap, wait for the screen.
namespace {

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

    void TearDown() override
    {
        if (m_client.state() != QProcess::NotRunning) {
            command(Json{{"cmd", "quit"}});
            if (!m_client.waitForFinished(15000)) {
                m_client.kill();
                m_client.waitForFinished(5000);
            }
        }
    }

    void startClient(const QString& baseUrl)
    {
        m_socketName = "vabrix-gui-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VABRIX_HOME", m_home.path());
        env.insert("VABRIX_API_BASE_URLS", baseUrl);
        env.insert("VABRIX_EXTRA_CA_FILE", s_state->path() + "/ca.pem");
        env.insert("VABRIX_AUTOMATION", m_socketName);
        env.insert("VABRIX_QUIET_LOG", "1");
        m_client.setProcessEnvironment(env);
        m_client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_client.setStandardOutputFile(QProcess::nullDevice());
        m_client.start(QString::fromUtf8(VABRIX_EXECUTABLE), {});
        ASSERT_TRUE(m_client.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] {
            m_socket.connectToServer(m_socketName);
            return m_socket.waitForConnected(200);
        }, std::chrono::seconds(60))) << "the client did not open its automation socket";
    }

    Json command(const Json& c)
    {
        if (m_socket.state() != QLocalSocket::ConnectedState)
            return Json{{"ok", false}};
        m_socket.write(json::toBytes(c) + '\n');
        m_socket.flush();
        waitUntil([&] { return m_socket.canReadLine() || m_socket.waitForReadyRead(50); }, std::chrono::seconds(20));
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
    void type(const char* object, const char* value) { command(Json{{"cmd", "type"}, {"object", object}, {"text", value}}); }
    void tap(const char* object) { command(Json{{"cmd", "tap"}, {"object", object}}); }
    void grab(const QString& name)
    {
        const QString dir = QDir::currentPath() + "/screens";
        QDir().mkpath(dir);
        command(Json{{"cmd", "grab"}, {"path", json::utf8(dir + "/" + name + ".png")}});
    }

    QString panelUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(s_port); }

    QTemporaryDir m_home;
    QProcess m_client;
    QLocalSocket m_socket;
    QString m_socketName;
};

}  // namespace

TEST_F(ClientGuiTest, SignsInWithTheDemoAccountAndAWrongPasswordIsExplained)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton")) << "no sign-in screen";
    grab("gui-sign-in");
    type("emailField", "demo@vabrix.test");
    type("passwordField", "not-the-password");
    tap("submitButton");
    ASSERT_TRUE(waitUntil([&] { return !text("statusText").isEmpty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(text("statusText"), QString::fromUtf8("邮箱或密码错误"));
    grab("gui-wrong-password");

    type("passwordField", "demo-password-1");
    tap("submitButton");
    ASSERT_TRUE(visible("signedInView")) << "not signed in";
    grab("gui-signed-in");
}

TEST_F(ClientGuiTest, SignsInByADesktopQrCodeThatThePanelConfirms)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    startClient(panelUrl());
    ASSERT_TRUE(visible("qrLoginButton"));
    tap("qrLoginButton");
    ASSERT_TRUE(waitUntil([&] { return text("qrCode", "content").startsWith("korvalenx://qr-login?sid="); },
                          std::chrono::seconds(60)));
    grab("gui-qr-login");
    const QString sid = text("qrCode", "content").section("sid=", 1);
    // The signed-in phone's confirmation, through the panel's control route.
    QProcess confirm;
    confirm.start("python3", {"-c",
        "import json,ssl,sys,urllib.request as u;"
        "c=ssl.create_default_context(cafile=sys.argv[2]);"
        "r=u.Request(sys.argv[1]+'/__control',data=json.dumps({'qr_confirm':sys.argv[3]}).encode(),"
        "headers={'Content-Type':'application/json'});u.urlopen(r,context=c).read()",
        panelUrl(), s_state->path() + "/ca.pem", sid});
    ASSERT_TRUE(confirm.waitForFinished(20000));
    EXPECT_EQ(confirm.exitCode(), 0);
    ASSERT_TRUE(visible("signedInView")) << "the confirmed QR login did not sign in";
}

TEST_F(ClientGuiTest, ADeadBackendIsExplainedWithoutItsAddress)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const QString dead = QStringLiteral("https://127.0.0.1:%1").arg(probe.serverPort());
    probe.close();
    startClient(dead);
    ASSERT_TRUE(visible("submitButton"));
    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    tap("submitButton");
    ASSERT_TRUE(waitUntil([&] { return !text("statusText").isEmpty(); }, std::chrono::seconds(120)));
    const QString status = text("statusText");
    EXPECT_TRUE(status.startsWith(QString::fromUtf8("中间件连接异常"))) << status.toStdString();
    EXPECT_FALSE(status.contains("127.0.0.1")) << status.toStdString();
    grab("gui-dead-backend");
}
