/*
 * Runs the security start-up over HTTPS against a panel process on the loopback address. The suite
 * starts one Python panel and learns its port and CA certificate from files in a temporary state
 * directory. Before a test, the fixture trusts that certificate, resets shared API state and
 * points the primary address at the panel. The test then drives the initializer through the real
 * steps and checks the airport, the key source and the trace lines.
 */
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "QueryTestSupport.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "backend/query/BackendSecuritySteps.h"
#include "foundation/SecurityInitializer.h"
#include "foundation/ServiceSlot.h"
#include "foundation/StartupTracer.h"

namespace {

// The security start-up with the backend's real steps against the local panel (HTTPS).
class SecurityStartupPanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_state = new QTemporaryDir();
        s_panel = new QProcess();
        s_panel->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        s_panel->start("python3", {sourceDir() + "/tests/peers/panel/panel.py", "--state-dir", s_state->path()});
        const QString portFile = s_state->path() + "/port";
        // Both files are needed, the port to connect and ca.pem to trust the panel. After 20
        // seconds without them s_port stays 0, and SetUp turns that into a failure with a message.
        if (!waitUntil([&] { return QFile::exists(portFile) && QFile::exists(s_state->path() + "/ca.pem"); },
                       std::chrono::seconds(20)))
            return;
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly))
            s_port = QString::fromLatin1(f.readAll()).trimmed().toInt();
    }
    static void TearDownTestSuite()
    {
        if (s_panel) {
            // The process is killed and waited for before its state directory is deleted, so the
            // panel is not still writing there.
            s_panel->kill();
            s_panel->waitForFinished(5000);
        }
        delete s_panel;
        delete s_state;
        s_panel = nullptr;
        s_state = nullptr;
        ServiceSlot<SecureSocketContextProvider>::reset();
    }

    void SetUp() override
    {
        ASSERT_GT(s_port, 0) << "the local panel did not start";
        // The slot is emptied first so that the certificate goes to a new provider, not one left
        // from an earlier test.
        ServiceSlot<SecureSocketContextProvider>::reset();
        SecureSocketContextProvider::instance().setExtraTrustedCertificates(
            QSslCertificate::fromPath(s_state->path() + "/ca.pem", QSsl::Pem));
        ApiConfig::resetSharedState();
        fx.setPrimary(panelUrl());
        fx.write("device_id", "dev-security-1");
        keys.setKeyPairForTesting(sharedTestKeyPair());
        airport.setKeyInvalidator([] {});
    }
    void TearDown() override
    {
        // Outstanding middleware work has to finish while the fixture's members still exist,
        // because they are destroyed right after this.
        runTask(middleware.settle());
        ApiConfig::resetSharedState();
    }

    static QString panelUrl() { return QStringLiteral("https://127.0.0.1:%1").arg(s_port); }

    static QTemporaryDir* s_state;
    static QProcess* s_panel;
    static int s_port;

    // Declaration order matters: later members hold pointers to earlier ones, and destruction runs
    // in reverse, so transport goes before keys, and http outlives the services that use it.
    ProviderFixture fx;
    NameResolver resolver;
    RhttpClient http{RhttpClient::Options{}, &resolver};
    AirportService airport{&fx.storage(), &fx.cache(), &http};
    MiddlewareManager middleware{&fx.storage(), &http};
    KeyManager keys{&fx.storage(), &middleware, &airport, KeyManager::posterFor(http)};
    EncryptedHttpClient transport{&keys, &fx.storage(), &middleware, &airport, KeyManager::posterFor(http)};
    StartupTracer tracer;
    int deviceInits = 0;
};

QTemporaryDir* SecurityStartupPanelTest::s_state = nullptr;
QProcess* SecurityStartupPanelTest::s_panel = nullptr;
int SecurityStartupPanelTest::s_port = 0;

}  // namespace

TEST_F(SecurityStartupPanelTest, BringsUpTheAirportAndTheEncryptedClientEndToEnd)
{
    // An older installation's PEM-style key is cleared before the first key exchange.
    fx.write("security_rsa_public_key", "-----BEGIN PUBLIC KEY-----\nold");
    BackendSecuritySteps steps(
        [this]() -> QCoro::Task<void> {
            ++deviceInits;
            co_await middleware.initialize();
        },
        BackendSecuritySteps::Services{&airport, &keys, &transport});
    SecurityInitializer::Options options;
    options.storage = &fx.storage();
    options.tracer = &tracer;
    SecurityInitializer initializer(&steps, options);

    const SecurityInitResult result = runTask(initializer.initialize());
    // Fatal on failure, because the checks below rely on a finished start-up.
    ASSERT_TRUE(result.success) << result.message.value_or("").toStdString();
    EXPECT_EQ(deviceInits, 1);
    EXPECT_EQ(keys.currentBaseUrl(), panelUrl());
    ASSERT_TRUE(airport.current());
    EXPECT_EQ(airport.current()->airportId, "AIRPORT_7B3D90A4E615");
    ASSERT_TRUE(keys.keyInfo());
    EXPECT_EQ(keys.keyInfo()->source, KeySource::remote);
    // A missing value passes as well as a replaced one; only the old PEM-style text fails.
    EXPECT_FALSE(fx.read("security_rsa_public_key").value_or("").startsWith("-----"));
    bool airportReady = false;
    // && binds tighter than ||, so one line must hold both the step name and the ok result, and a
    // match stays true for the remaining lines.
    for (const QString& line : tracer.lines())
        airportReady = airportReady || line.contains("security.airport.ready | elapsed_ms=") && line.endsWith("result=ok");
    EXPECT_TRUE(airportReady) << tracer.stepsText().toStdString();
}
