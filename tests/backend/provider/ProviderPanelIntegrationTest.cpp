/*
 * Runs the airport configuration and node selection code against a real local HTTPS panel, so that
 * transport, certificates and JSON are exercised together. One panel process serves the whole
 * suite; its port and CA certificate are picked up from the state folder. Each test gets its own
 * storage, cache, HTTP client and services, and steers the panel by posting switches to its
 * control address before calling the code under test. SetUp resets those switches, because the
 * process and its state outlive the single test.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <sys/prctl.h>

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTemporaryDir>

#include "ProviderTestSupport.h"
#include "backend/http/NameResolver.h"
#include "backend/http/RhttpClient.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "backend/provider/AirportService.h"
#include "backend/provider/MiddlewareManager.h"
#include "foundation/Errors.h"
#include "foundation/ServiceSlot.h"

namespace {

// The local panel over HTTPS, one per suite, started from the test with a fresh state folder.
class ProviderPanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_state = new QTemporaryDir();
        s_panel = new QProcess();
        s_panel->setStandardOutputFile(QProcess::nullDevice());
        s_panel->setStandardErrorFile(s_state->path() + "/panel.log");
        // The panel dies with the test process, even when that one is killed or crashes.
        s_panel->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        s_panel->start("python3", {sourceDir() + "/tests/peers/panel/panel.py", "--state-dir", s_state->path()});
        const QString portFile = s_state->path() + "/port";
        // Both files are needed: the port to reach the panel, the CA certificate to accept its
        // HTTPS.
        const bool up = waitUntil([&] { return QFile::exists(portFile) && QFile::exists(s_state->path() + "/ca.pem"); },
                                  std::chrono::seconds(20));
        // A void suite set-up can only return here; s_port stays 0 and SetUp's assertion then
        // fails each test with a clear message.
        if (!up)
            return;
        // The wait above proves only that the port file exists, so a short pause leaves time for
        // its content to be written. An empty or non-numeric file converts to 0, which again
        // counts as not started.
        spinFor(std::chrono::milliseconds(50));
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly))
            s_port = QString::fromLatin1(f.readAll()).trimmed().toInt();
    }
    static void TearDownTestSuite()
    {
        if (s_panel) {
            // The process has to be gone before its state folder is deleted, since its log and
            // state live there.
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
        // The panel's CA must be in place before control() below, which makes the test's first
        // HTTPS request.
        ServiceSlot<SecureSocketContextProvider>::reset();
        SecureSocketContextProvider::instance().setExtraTrustedCertificates(
            QSslCertificate::fromPath(s_state->path() + "/ca.pem", QSsl::Pem));
        fx.setPrimary(panelUrl());
        control(Json{{"reset", true}});
        service.setKeyInvalidator([] {});
        service.setApiDomainHandlers([](QStringList) -> QCoro::Task<void> { co_return; },
                                     [](QStringList) -> QCoro::Task<void> { co_return; });
    }
    void TearDown() override
    {
        // Health checks still running use the storage and HTTP client of this fixture, so they are
        // finished before the members are destroyed.
        runTask(middleware.settle());
        spinFor(std::chrono::milliseconds(400));  // requests abandoned at their limit wind down
    }

    static QString panelUrl() { return QStringLiteral("https://127.0.0.1:%1").arg(s_port); }

    // The assertion leaves only this helper: when the panel refuses a change, the test is marked
    // failed but its body goes on.
    void control(const Json& change)
    {
        const RhttpResponse r = runTask(http.postJson(panelUrl() + "/__control", change));
        ASSERT_EQ(r.statusCode, 200);
    }


    // Static because gtest builds a new fixture object for each test, while the panel is started
    // once.
    static QTemporaryDir* s_state;
    static QProcess* s_panel;
    static int s_port;

    // Declaration order matters: members are destroyed in reverse, so the services go before the
    // client, the client before its resolver, and the storage last.
    ProviderFixture fx;
    NameResolver resolver;
    RhttpClient http{RhttpClient::Options{}, &resolver};
    AirportService service{&fx.storage(), &fx.cache(), &http};
    MiddlewareManager middleware{&fx.storage(), &http};
};

QTemporaryDir* ProviderPanelTest::s_state = nullptr;
QProcess* ProviderPanelTest::s_panel = nullptr;
int ProviderPanelTest::s_port = 0;

// True only when the task throws E or a type derived from it. Another exception and a normal
// return both give false, so a failed expectation does not tell the two apart.
template <typename E>
bool failsWith(QCoro::Task<AirportConfig>&& task)
{
    try {
        runTask(std::move(task));
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

TEST_F(ProviderPanelTest, BootstrapAppliesThePanelsConfiguration)
{
    const AirportInitResult result = runTask(service.init());
    ASSERT_FALSE(result.error);
    ASSERT_TRUE(service.current());
    EXPECT_EQ(service.current()->airportId, "AIRPORT_7B3D90A4E615");
    EXPECT_EQ(service.current()->branding.appName, "Vabrix");
    EXPECT_EQ(service.current()->inviteDomain, "panel.vabrix.test");
    ASSERT_TRUE(service.current()->announcement);

    // The next start takes the cached copy without asking the panel.
    AirportService next{&fx.storage(), &fx.cache(), &http};
    next.setApiDomainHandlers([](QStringList) -> QCoro::Task<void> { co_return; },
                              [](QStringList) -> QCoro::Task<void> { co_return; });
    control(Json{{"down", true}});
    EXPECT_FALSE(runTask(next.init()).error);
    // Compares the configurations by value; the two services hold separate objects.
    EXPECT_EQ(*next.current(), *service.current());
}

TEST_F(ProviderPanelTest, BootstrapRefusalsBecomeTheirExceptions)
{
    // The panel still answers normally here; the refusal comes from an expected id that differs
    // from the one it serves. The id is unset again so that the following refusals come from the
    // panel's switches alone.
    ProviderBuildSettings::setBuiltInAirportId(QStringLiteral("AIRPORT_NOT_THIS_ONE"));
    EXPECT_TRUE(failsWith<InvalidAirportException>(service.fetchConfig()));
    ProviderBuildSettings::setBuiltInAirportId(std::nullopt);

    control(Json{{"bootstrap_code", 4002}});
    EXPECT_TRUE(failsWith<AirportSuspendedException>(service.fetchConfig()));
    // The same refusal that fetchConfig() throws comes out of init() as an error value.
    EXPECT_EQ(runTask(service.init()).error, AirportConfigError::fetchFailed);

    // The null withdraws the 4002 of the step before, leaving the HTTP 500 as the only cause of
    // failure.
    control(Json{{"bootstrap_code", nullptr}, {"status", {{"bootstrap", 500}}}});
    EXPECT_TRUE(failsWith<GeneralError>(service.fetchConfig()));
}

TEST_F(ProviderPanelTest, HealthSweepMeasuresThePanelAndSelectsIt)
{
    control(Json{{"slow_ms", 60}});
    middleware.setHealthTimeoutMs(1500);
    runTask(middleware.initialize());
    // Selection is awaited separately, so the test does not depend on it being done when
    // initialize() returns.
    ASSERT_TRUE(waitUntil([&] { return middleware.selectedNode() != nullptr; }));
    EXPECT_EQ(middleware.selectedNode()->url, panelUrl());
    // Only a lower bound holds: the panel delays by 60 ms and the connection adds its own time.
    // The 1500 ms limit leaves ample room above that.
    EXPECT_GE(middleware.selectedNode()->latency, 60);
    EXPECT_EQ(fx.logged("Selected fastest node: " + panelUrl()), 1);
}

TEST_F(ProviderPanelTest, DeadCandidateFailsAndTheLiveOneIsSelected)
{
    const ClosedPort deadPort;
    ASSERT_TRUE(deadPort.held());
    const QString dead = deadPort.url();
    middleware.setHealthTimeoutMs(1500);
    // The dead node is added first, so it is nodes()[0] below and the panel is nodes()[1]; being
    // first must not get it selected.
    middleware.addNode(dead);
    middleware.addNode(panelUrl());
    runTask(middleware.checkAll());
    runTask(middleware.settle());

    ASSERT_TRUE(middleware.selectedNode());
    EXPECT_EQ(middleware.selectedNode()->url, panelUrl());
    const MiddlewareNodePtr deadNode = middleware.nodes()[0];
    EXPECT_EQ(deadNode->failCount, 1);
    // A node that has never answered has latency -1, not 0, which would read as the fastest.
    EXPECT_EQ(deadNode->latency, -1);
    EXPECT_EQ(fx.logged("Node " + dead + " check failed: "), 1);

    // A panel that answers 503 counts as a failure too, without a log line.
    control(Json{{"status", {{"health", 503}}}});
    runTask(middleware.checkAll());
    runTask(middleware.settle());
    // The first sweep succeeded for this node, so the count of 1 comes from the 503 alone.
    EXPECT_EQ(middleware.nodes()[1]->failCount, 1);
    EXPECT_EQ(fx.logged("Node " + panelUrl() + " check failed"), 0);
}
