/*
 * Drives the device page and the password dialog through the real API client and device manager to
 * a panel running locally, and checks the outcome on both sides. The fixture takes the in-memory
 * services and replaces the three calls that must reach the panel, so messages to the user are
 * still recorded by the fakes. Each test signs in first, since the later calls act on that
 * account. Some replies are cut on purpose to see how the controllers recover.
 */
#include <gtest/gtest.h>

#include <QThreadPool>

#include "AccountFakes.h"
#include "AccountTestSupport.h"
#include "common/TestSupport.h"
#include "screens/account/ChangePasswordController.h"
#include "screens/account/DeviceManagementController.h"
#include "subscription/services/PanelPeer.h"

namespace {

// The device page and the password dialog over the real query stack against the local panel.
class AccountScreensPanelTest : public ::testing::Test, protected PanelStack {
protected:
    // Lets work still in the global thread pool finish before the suite is left.
    static void TearDownTestSuite() { QThreadPool::globalInstance()->waitForDone(); }

    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs without a
        // panel.
        ASSERT_TRUE(peer().isRunning()) << "the local panel did not start";
        freshAccount();
        // A fixed answer keeps the fingerprint independent of the network the machine is really
        // on.
        fingerprint.setConnectionKindsProvider([] { return std::optional<QStringList>(QStringList{"wifi"}); });
        // The heartbeat's and retries' seconds last 10 ms here; the transport keeps its own limits.
        devices.setSecondLengthMs(10);
        // The id is put into storage before the manager is first asked for it, and the tests rely
        // on deviceId() holding a value from then on.
        fx.write("device_id", "dev-account-screens-1");
        runTask(devices.getDeviceId());
    }
    void TearDown() override
    {
        // The order matters: first no new beats, then the end of one already under way, then the
        // middleware's own work. The wait turns the event loop, which a pending beat needs in
        // order to finish.
        devices.stopHeartbeat();
        waitUntil([this] { return !devices.isHeartbeatInFlight(); });
        runTask(middleware.settle());
        spinFor(std::chrono::milliseconds(200));  // closed connections are deleted later
    }

    AccountScreensServices services()
    {
        AccountScreensServices s = fakes.services();
        s.loadDeviceList = [this] { return devices.loadDeviceList(); };
        s.removeDevice = [this](QString id) { return devices.removeDevice(std::move(id)); };
        s.changePassword = [this](QString current, QString next) { return api.changePassword(current, next); };
        return s;
    }

    // Members are built in this order and destroyed in reverse. fingerprint points to deviceInfo,
    // and devices points to both, so devices has to stay last.
    AccountFakes fakes;
    FixedDeviceInfo deviceInfo;
    DeviceFingerprint fingerprint{&deviceInfo};
    DeviceManager devices{DeviceManager::Services{&fx.storage(), &api, &fingerprint, &deviceInfo, nullptr, &middleware}};
};

}  // namespace

TEST_F(AccountScreensPanelTest, TheDevicePageListsThisDeviceAndRemovesAnother)
{
    runTask(api.login("demo@vabrix.test", "demo-password-1"));
    // Registering puts this device on the panel's list, next to the laptop that is removed below.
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
    // The page is not loaded again by the test: the removal itself has to bring the list up to
    // date.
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

    // Only the current password is entered again, so a refused attempt must leave the other two
    // fields filled.
    dialog.setCurrentPassword("demo-password-1");
    runTask(dialog.submitTask());
    ASSERT_EQ(changed, 1) << dialog.submitError().toStdString();
    // The old password being refused shows that the change took effect at the panel and not just
    // in the dialog.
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

// The panel acted, then its reply was cut: the page reads the state back and says it succeeded; acting
// again changes nothing more at the panel.
TEST_F(AccountScreensPanelTest, AReplyCutAfterThePanelActedIsReadBack)
{
    runTask(api.login("demo@vabrix.test", "demo-password-1"));
    ASSERT_TRUE(runTask(devices.registerDevice("demo@vabrix.test")).success);

    // The device removal.
    DeviceManagementController page(services());
    runTask(page.loadTask());
    // No number of times is given, so removal replies stay cut until the nullptr below lifts it.
    // Other actions, such as loading the list, are answered in full.
    peer().control(Json{{"truncate_actions", Json{{"device.remove", 12}}}});
    runTask(page.removeTask("demo-device-laptop", "Laptop"));
    peer().control(Json{{"truncate_actions", nullptr}});
    // The removal's own reply never arrives whole, so this message can only rest on what the page
    // read afterwards.
    EXPECT_EQ(fakes.successes, QStringList{qtTrId("deviceRemoved").arg("Laptop")});
    EXPECT_TRUE(fakes.errors.isEmpty()) << fakes.errors.join('\n').toStdString();
    for (const DeviceEntry& d : page.devices()->devices())
        EXPECT_NE(d.deviceId, "demo-device-laptop");

    // The password change: a fresh check finds the new password in force.
    ChangePasswordController dialog(services());
    int changed = 0;
    QObject::connect(&dialog, &ChangePasswordController::succeeded, [&] { ++changed; });
    dialog.setCurrentPassword("demo-password-1");
    dialog.setNewPassword("demo-password-3");
    dialog.setConfirmPassword("demo-password-3");
    // Only the change's answer is cut: the check that follows gets its reply.
    peer().control(Json{{"truncate_actions", Json{{"user.change_pwd", Json{{"bytes", 12}, {"times", 1}}}}}});
    runTask(dialog.submitTask());
    // Lifted before the sign-in below, so that nothing is left over to disturb it.
    peer().control(Json{{"truncate_actions", nullptr}});
    EXPECT_EQ(changed, 1) << dialog.submitError().toStdString();
    EXPECT_TRUE(dialog.submitError().isEmpty()) << dialog.submitError().toStdString();
    // A sign-in from outside the dialog confirms the password the dialog reported.
    const Json user = runTask(api.login("demo@vabrix.test", "demo-password-3"));
    EXPECT_EQ(user.value("email", ""), "demo@vabrix.test");
}
