#include <QDateTime>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "QueryTestSupport.h"
#include "ToolsTestSupport.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "foundation/SecureLogger.h"
#include "foundation/ServiceSlot.h"
#include "screens/tools/DebugModeController.h"
#include "screens/tools/ToolsSystemSeams.h"

namespace {

class FakeCrash : public CrashTriggers {
public:
    bool available() override { return true; }
    void trigger(CrashKind) override {}
};

// The hidden debug mode against the local panel: gesture, code, grant, the remote tail and the local
// decrypted log, disable.
class DebugModePanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_state = new QTemporaryDir();
        s_panel = new QProcess();
        s_panel->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        s_panel->start("python3", {sourceDir() + "/tests/peers/panel/panel.py", "--state-dir", s_state->path()});
        const QString portFile = s_state->path() + "/port";
        if (!waitUntil([&] { return QFile::exists(portFile) && QFile::exists(s_state->path() + "/ca.pem"); },
                       std::chrono::seconds(20)))
            return;
        spinFor(std::chrono::milliseconds(50));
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
        QThreadPool::globalInstance()->waitForDone();
        s_panel = nullptr;
        s_state = nullptr;
        ServiceSlot<SecureSocketContextProvider>::reset();
    }

    void SetUp() override
    {
        ASSERT_GT(s_port, 0) << "the local panel did not start";
        ServiceSlot<SecureSocketContextProvider>::reset();
        SecureSocketContextProvider::instance().setExtraTrustedCertificates(
            QSslCertificate::fromPath(s_state->path() + "/ca.pem", QSsl::Pem));
        ApiConfig::resetSharedState();
        fx.setPrimary(panelUrl());
        fx.write("device_id", "dev-tools-1");
        keys.setKeyPairForTesting(sharedTestKeyPair());
        keys.setCurrentBase(panelUrl());
        airport.setKeyInvalidator([] {});
        control(Json{{"reset", true}});

        DebugModeController::Seams seams;
        seams.backend = std::make_shared<PanelDebugBackend>(&api);
        seams.crash = std::make_shared<FakeCrash>();
        seams.clipboard = clipboard;
        seams.logger = &logger;
        {
            // Only the page's own 5 s poll is shortened (to 250 ms): the query stack keeps its real limits.
            TimeScale pollScale(0.05);
            controller = std::make_unique<DebugModeController>(seams);
        }
        QObject::connect(controller.get(), &DebugModeController::toast,
                         [this](const QString& kind, const QString& text) { toasts << kind + ": " + text; });
        controller->open();
    }
    void TearDown() override
    {
        controller.reset();
        logger.stopSession(false);
        runTask(middleware.settle());
        ApiConfig::resetSharedState();
        spinFor(std::chrono::milliseconds(200));  // closed connections are deleted later
    }

    static QString panelUrl() { return QStringLiteral("https://127.0.0.1:%1").arg(s_port); }

    QByteArray plumbing(const QString& path, const std::optional<Json>& body)
    {
        QNetworkRequest request(QUrl(panelUrl() + path));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(s_state->path() + "/ca.pem", QSsl::Pem));
        request.setSslConfiguration(tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = body ? m_qnam.post(request, json::toBytes(*body)) : m_qnam.get(request);
        waitUntil([reply] { return reply->isFinished(); }, std::chrono::seconds(10));
        const QByteArray bytes = reply->readAll();
        reply->deleteLater();
        return bytes;
    }
    void control(const Json& change) { plumbing("/__control", change); }
    QStringList debugEvents()
    {
        QStringList out;
        const Json state = json::parse(plumbing("/__state", std::nullopt)).value_or(Json());
        for (const Json& e : state.value("debug_events", Json::array()))
            out << QString::fromStdString(e.get<std::string>());
        return out;
    }

    void gesture()
    {
        for (int i = 0; i < 5; ++i)
            controller->onTitleTap();
        for (int i = 0; i < 3; ++i)
            controller->onSubtitleTap();
    }

    static QTemporaryDir* s_state;
    static QProcess* s_panel;
    static int s_port;

    LanguageScope language{"en"};
    QNetworkAccessManager m_qnam;
    ProviderFixture fx;
    SecureLogger logger;
    NameResolver resolver;
    RhttpClient http{RhttpClient::Options{}, &resolver};
    AirportService airport{&fx.storage(), &fx.cache(), &http};
    MiddlewareManager middleware{&fx.storage(), &http};
    KeyManager keys{&fx.storage(), &middleware, &airport, KeyManager::posterFor(http)};
    EncryptedHttpClient transport{&keys, &fx.storage(), &middleware, &airport, KeyManager::posterFor(http)};
    QTemporaryDir plainDir;
    PreferencesStore plainPrefs{plainDir.filePath("plain.json")};
    ApiConfig config{&fx.storage(), &plainPrefs};
    V2QueryClient client{&transport, &config};
    PanelApi api{PanelApi::Services{&client, &config, &fx.cache(), &keys, &fx.storage(), &airport}};
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::unique_ptr<DebugModeController> controller;
    QStringList toasts;
};

QTemporaryDir* DebugModePanelTest::s_state = nullptr;
QProcess* DebugModePanelTest::s_panel = nullptr;
int DebugModePanelTest::s_port = 0;

}  // namespace

TEST_F(DebugModePanelTest, GestureCodeGrantTailAndLocalLogThenDisable)
{
    runTask(transport.ensureInitialized(true));
    gesture();
    ASSERT_TRUE(controller->verifyOpen());

    // A wrong code first: the dialog stays open with the backend's remaining tries.
    runTask(controller->submitDebugCode("111111"));
    EXPECT_TRUE(controller->verifyOpen());
    EXPECT_EQ(controller->verifyError(), "The code is invalid or expired. (4 tries left)");

    runTask(controller->submitDebugCode("246810"));
    EXPECT_FALSE(controller->verifyOpen());
    ASSERT_TRUE(waitUntil([&] { return toasts.contains("success: Debug mode enabled."); }, std::chrono::seconds(15)))
        << toasts.join(" / ").toStdString();
    EXPECT_TRUE(controller->debugEnabled());
    EXPECT_TRUE(logger.isSessionOpen());
    EXPECT_TRUE(controller->statusCardText().contains("(about 10 min)")) << controller->statusCardText().toStdString();

    logger.log("[Probe] written while debugging");
    // The poll brings the panel's lines and the decrypted local ones together.
    ASSERT_TRUE(waitUntil([&] {
        const QString t = controller->logText();
        return t.contains("== Remote tail ==\n[panel] debug logging enabled") && t.contains("[Probe] written while debugging");
    }, std::chrono::seconds(15))) << controller->logText().toStdString();
    EXPECT_TRUE(controller->logText().startsWith("Log file: " + controller->logFilePath() + "\n\n== App logs ==\n"));
    EXPECT_TRUE(controller->copyLog());
    EXPECT_EQ(clipboard->text, controller->logText().trimmed());
    // The file holds only ciphertext.
    QFile file(controller->logFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("written while debugging"));

    ASSERT_TRUE(waitUntil([&] { return !controller->logsLoading(); }, std::chrono::seconds(10)));
    runTask(controller->disableDebugMode());
    EXPECT_FALSE(logger.isSessionOpen());
    EXPECT_FALSE(controller->debugEnabled());
    EXPECT_FALSE(controller->isPolling());
    const QStringList events = debugEvents();
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.first(), "enable");
    EXPECT_TRUE(events.contains("tail"));
    EXPECT_EQ(events.last(), "disable");
}

TEST_F(DebugModePanelTest, EnableRejectedTwiceFailsWithAnErrorToast)
{
    runTask(transport.ensureInitialized(true));
    control(Json{{"debug_enable_4003", 2}});
    gesture();
    runTask(controller->submitDebugCode("246810"));
    ASSERT_TRUE(waitUntil([&] { return !toasts.isEmpty() && toasts.last().startsWith("error: "); }, std::chrono::seconds(15)))
        << toasts.join(" / ").toStdString();
    EXPECT_EQ(toasts.last(), "error: debug token rejected");
    EXPECT_FALSE(logger.isSessionOpen());
    EXPECT_FALSE(controller->debugEnabled());
}
