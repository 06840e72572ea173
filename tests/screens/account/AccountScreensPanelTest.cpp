#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QThreadPool>

#include "AccountFakes.h"
#include "AccountTestSupport.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "common/TestSupport.h"
#include "foundation/ServiceSlot.h"
#include "screens/account/ChangePasswordController.h"
#include "screens/account/DeviceManagementController.h"

namespace {

// The device page and the password dialog over the real query stack against the local panel.
class AccountScreensPanelTest : public ::testing::Test {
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
        keys.setKeyPairForTesting(sharedTestKeyPair());
        keys.setCurrentBase(panelUrl());
        airport.setKeyInvalidator([] {});
        fingerprint.setConnectionKindsProvider([] { return std::optional<QStringList>(QStringList{"wifi"}); });
        // The heartbeat's and retries' seconds last 10 ms here; the transport keeps its own limits.
        devices.setSecondLengthMs(10);
        fx.write("device_id", "dev-account-screens-1");
        runTask(devices.getDeviceId());
    }
    void TearDown() override
    {
        devices.stopHeartbeat();
        waitUntil([this] { return !devices.isHeartbeatInFlight(); });
        runTask(middleware.settle());
        ApiConfig::resetSharedState();
        spinFor(std::chrono::milliseconds(200));  // closed connections are deleted later
    }

    static QString panelUrl() { return QStringLiteral("https://127.0.0.1:%1").arg(s_port); }

    AccountScreensServices services()
    {
        AccountScreensServices s = fakes.services();
        s.loadDeviceList = [this] { return devices.loadDeviceList(); };
        s.removeDevice = [this](QString id) { return devices.removeDevice(std::move(id)); };
        s.changePassword = [this](QString current, QString next) { return api.changePassword(current, next); };
        return s;
    }

    static QTemporaryDir* s_state;
    static QProcess* s_panel;
    static int s_port;

    AccountFakes fakes;
    ProviderFixture fx;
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
    FixedDeviceInfo deviceInfo;
    DeviceFingerprint fingerprint{&deviceInfo};
    DeviceManager devices{DeviceManager::Services{&fx.storage(), &api, &fingerprint, &deviceInfo, nullptr, &middleware}};
};

QTemporaryDir* AccountScreensPanelTest::s_state = nullptr;
QProcess* AccountScreensPanelTest::s_panel = nullptr;
int AccountScreensPanelTest::s_port = 0;

}  // namespace

TEST_F(AccountScreensPanelTest, TheDevicePageListsThisDeviceAndRemovesAnother)
{
    runTask(api.login("demo@vabrix.test", "demo-password-1"));
    ASSERT_TRUE(runTask(devices.registerDevice("demo@vabrix.test")).success);
    DeviceManagementController page(services());
    runTask(page.loadTask());
    ASSERT_TRUE(page.errorText().isEmpty()) << page.errorText().toStdString();
    EXPECT_EQ(page.maxDevices(), 3);
    EXPECT_FALSE(page.unlimited());
    QStringList ids;
    for (const DeviceEntry& d : page.devices()->devices())
        ids << d.deviceId;
    ASSERT_TRUE(ids.contains(*devices.deviceId()));
    ASSERT_TRUE(ids.contains("demo-device-laptop"));

    runTask(page.removeTask("demo-device-laptop", "Laptop"));
    EXPECT_EQ(fakes.successes, QStringList{qtTrId("deviceRemoved").arg("Laptop")});
    ids.clear();
    for (const DeviceEntry& d : page.devices()->devices())
        ids << d.deviceId;
    EXPECT_FALSE(ids.contains("demo-device-laptop"));
    EXPECT_TRUE(ids.contains(*devices.deviceId()));
}

TEST_F(AccountScreensPanelTest, ThePasswordChangesAndTheNewOneSignsIn)
{
    runTask(api.login("demo@vabrix.test", "demo-password-1"));
    ChangePasswordController dialog(services());
    int changed = 0;
    QObject::connect(&dialog, &ChangePasswordController::succeeded, [&] { ++changed; });
    dialog.setCurrentPassword("not-the-password");
    dialog.setNewPassword("demo-password-2");
    dialog.setConfirmPassword("demo-password-2");
    runTask(dialog.submitTask());
    EXPECT_EQ(changed, 0);
    EXPECT_FALSE(dialog.submitError().isEmpty());

    dialog.setCurrentPassword("demo-password-1");
    runTask(dialog.submitTask());
    ASSERT_EQ(changed, 1) << dialog.submitError().toStdString();
    EXPECT_THROW(runTask(api.login("demo@vabrix.test", "demo-password-1")), std::exception);
    const Json user = runTask(api.login("demo@vabrix.test", "demo-password-2"));
    EXPECT_EQ(user.value("email", ""), "demo@vabrix.test");

    // Put the demo password back for the tests that follow.
    dialog.setCurrentPassword("demo-password-2");
    dialog.setNewPassword("demo-password-1");
    dialog.setConfirmPassword("demo-password-1");
    runTask(dialog.submitTask());
    EXPECT_EQ(changed, 2);
}
