/*
 * Runs the device manager against a scripted backend and checks device ids, registration, the
 * heartbeat loop, the device list and what a sign-out cancels. A successful registration stores
 * its state and starts the heartbeat, whose answers then set the interval, end the registration or
 * trigger a new one. The tests compare request counts, stored values and log lines after a task
 * has finished. Handlers and callbacks often hold test locals by reference, so requests still
 * under way must land, and callbacks be cleared, before those locals go.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "AccountTestSupport.h"
#include "backend/query/QueryErrors.h"
#include "foundation/Clock.h"
#include "foundation/SessionScope.h"

namespace {

// Heartbeat timers and retry waits at a hundredth of their length.
class DeviceManagerTest : public ::testing::Test {
protected:
    // The scale is set through a static call and outlives the fixture, so the destructor puts 1.0
    // back for tests that run later. The member f is already constructed when this body runs.
    DeviceManagerTest() { Timing::setScale(0.01); }
    ~DeviceManagerTest() override
    {
        // The timer stops before the scale returns to normal. The destructor body runs before f is
        // destroyed, so the manager is still usable here.
        f.devices.stopHeartbeat();
        Timing::setScale(1.0);
    }

    // Registers with a backend that accepts everything, and waits for the first heartbeat.
    void registerOk()
    {
        // The count is taken before registering, so the helper also works when a test calls it
        // again and earlier heartbeats are already counted.
        const int before = f.sent("device.heartbeat");
        ASSERT_TRUE(runTask(f.devices.registerDevice("user-1")).success);
        // registerDevice can return before the first heartbeat is answered. Waiting until one was
        // sent and none is under way keeps it from disturbing counts or intervals the test checks
        // next.
        ASSERT_TRUE(waitUntil([&] { return f.sent("device.heartbeat") > before && !inFlight(); }));
    }
    bool inFlight() const { return f.devices.isHeartbeatInFlight(); }
    // A heartbeat still on its way reads the test's local switches: it lands before they go.
    void settle()
    {
        // Stopping comes first; otherwise the timer could send another heartbeat just after the
        // wait has ended.
        f.devices.stopHeartbeat();
        EXPECT_TRUE(waitUntil([&] { return !inFlight(); }));
    }

    AccountFixture f;
};

}  // namespace

TEST_F(DeviceManagerTest, StoredIdIsCleanedOnceAndMadeIdsAreStable)
{
    // The trailing newline makes the stored id unclean. The first read trims it and writes it
    // back, so the second read finds nothing to clean and the log count stays at one.
    f.fx.write("device_id", "dev-7\n");
    EXPECT_EQ(runTask(f.devices.getDeviceId()), "dev-7");
    EXPECT_EQ(f.fx.read("device_id"), QStringLiteral("dev-7"));
    EXPECT_EQ(runTask(f.devices.getDeviceId()), "dev-7");
    EXPECT_EQ(f.fx.logged("[DeviceManager] Cleaned deviceId"), 1);

    // No stored id: SHA-256 of "<machine uuid>:<hardware id>" (the fixture's identity has no uuid).
    runTask(f.fx.storage().remove("device_id"));
    const QString hardware = *f.fingerprint.hardwareId();
    // The colon stays even when the uuid is empty, so the hashed text is ":" followed by the
    // hardware id.
    const QString expected = CryptoService::sha256Hex((":" + hardware).toUtf8());
    EXPECT_EQ(runTask(f.devices.getDeviceId()), expected);
    EXPECT_EQ(f.fx.read("device_id"), expected);

    // Neither source: a random version-4 UUID, kept.
    runTask(f.fx.storage().remove("device_id"));
    // Without device information there is no hardware id, and the fixture has no uuid either, so
    // nothing is left to hash.
    f.deviceInfo.info.reset();
    const QString random = runTask(f.devices.getDeviceId());
    // The fixed 4 in the third group is the UUID version; the fourth group starts with 8, 9, a or
    // b, which marks the standard variant.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").match(random).hasMatch())
        << random.toStdString();
    // A random id cannot be derived again, so getting the same one back shows that it was stored.
    EXPECT_EQ(runTask(f.devices.getDeviceId()), random);
}

TEST(DeviceNameTest, Rule)
{
    // A Windows name is cut after its version, so "Pro" goes. The second argument is then
    // appended; the third is used only when the second is empty.
    EXPECT_EQ(DeviceManager::deviceNameFrom("Windows 10 Pro", "DESK-1", "host"), "Windows 10 DESK-1");
    // The edition is dropped but the double space survives: the text is shortened, not rebuilt
    // from its words.
    EXPECT_EQ(DeviceManager::deviceNameFrom("Windows  11 Home", "", "host"), "Windows  11 host");
    // A name that is not Windows is kept whole, including the part in brackets.
    EXPECT_EQ(DeviceManager::deviceNameFrom("Debian GNU/Linux 12 (bookworm)", "box", ""), "Debian GNU/Linux 12 (bookworm) box");
    // Without a system name the host stands alone, with no leading space. With all three empty, a
    // fixed name keeps the result from being empty.
    EXPECT_EQ(DeviceManager::deviceNameFrom("", "", "host"), "host");
    EXPECT_EQ(DeviceManager::deviceNameFrom("", "", ""), "Windows PC");
}

TEST_F(DeviceManagerTest, RegistrationSendsTheFingerprintInOrderAndStartsTheHeartbeat)
{
    registerOk();
    const Json params = f.lastParams("device.register");
    std::vector<std::string> keys;
    for (auto it = params.begin(); it != params.end(); ++it)
        keys.push_back(it.key());
    // The registration's own five keys come first, then the fingerprint's in its own order.
    // screen_resolution is absent here, as the fingerprint leaves it out when it has no usable
    // view size.
    const std::vector<std::string> expected = {"device_id", "device_name", "device_type", "user_id", "client_version",
                                               "device_hardware_id", "device_os_version", "device_timezone",
                                               "device_language", "is_emulator", "is_rooted"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(params["device_type"], "windows");
    EXPECT_EQ(params["user_id"], "user-1");
    EXPECT_EQ(params["device_name"], "Windows 10 DESK-1");
    EXPECT_EQ(params["device_os_version"], "Windows 10 Pro Build 19045");
    EXPECT_TRUE(f.lastEnvelope()["s"].is_null());  // public action
    EXPECT_TRUE(f.devices.isRegistered());
    EXPECT_TRUE(f.devices.isHeartbeatRunning());
    EXPECT_TRUE(f.fx.read("device_registered_at"));
    EXPECT_EQ(f.fx.read("user_id"), QStringLiteral("user-1"));
    EXPECT_EQ(f.lastParams("device.heartbeat"), (Json{{"network_type", "ethernet"}}));
    // The user id stays out of the console.
    EXPECT_EQ(f.fx.logged("user-1"), 0);
    // The log tells only whether a user id was given, which still lets a missing one be diagnosed.
    EXPECT_EQ(f.fx.logged("registerDevice called, userId=present"), 1);
}

TEST_F(DeviceManagerTest, DeviceLimitInEitherFormIsNotRetried)
{
    // A refusal can arrive as the action's own failure or as an outer reply around it; both passes
    // must give the same typed result.
    for (const bool outer : {false, true}) {
        SCOPED_TRACE(outer);
        // Clearing the recorded requests restarts the count, so each pass can expect exactly one
        // registration.
        f.backend.envelopes.clear();
        if (outer)
            f.backend.outerReply = Json{{"code", 3001}, {"message", "limit reached"}};
        else
            f.backend.handler = [](const QString&, const Json&) { return AccountFixture::fail(3001, "limit reached"); };
        const DeviceRegistrationInfo info = runTask(f.devices.registerDevice("user-1"));
        EXPECT_FALSE(info.success);
        EXPECT_EQ(info.errorType, DeviceRegisterError::limitExceeded);
        EXPECT_EQ(info.message, "limit reached");
        EXPECT_EQ(f.sent("device.register"), 1);
        EXPECT_FALSE(f.devices.isHeartbeatRunning());
    }
}

TEST_F(DeviceManagerTest, TransportFailuresAreRetriedTwiceWithGrowingWaits)
{
    // Refusing the base address makes the request fail in transport, before any backend code
    // exists. Unlike the device limit, this kind of failure is retried.
    f.backend.refusedBases.insert(primaryApiBaseUrl());
    const DeviceRegistrationInfo info = runTask(f.devices.registerDevice("user-1"));
    EXPECT_EQ(info.errorType, DeviceRegisterError::networkError);
    EXPECT_EQ(info.message, QString::fromUtf8("网络错误"));
    QList<int> waits;
    // The waits are read from the log, which gives them unscaled: a logged 500 ms lasts about 5 ms
    // at this test's scale.
    static const QRegularExpression retry("registerDevice retry (\\d)/3 in (\\d+)ms");
    for (const QString& line : Log::captured()) {
        if (const auto m = retry.match(line); m.hasMatch())
            waits << m.captured(2).toInt();
    }
    // Three attempts have two waits between them. The assertion also guards the indexing below.
    ASSERT_EQ(waits.size(), 2);
    EXPECT_GE(waits[0], 500);
    EXPECT_LE(waits[0], 999);
    // The second range is twice the first, 1000 to 1999 after 500 to 999, so even the longest
    // first wait is shorter than the shortest second one.
    EXPECT_GE(waits[1], 1000);
    EXPECT_LE(waits[1], 1999);
    // The final failure is logged once, not once per attempt.
    EXPECT_EQ(f.fx.logged("registerDevice failed"), 1);
}

TEST_F(DeviceManagerTest, HeartbeatIntervalFollowsTheBackendAndBacksOff)
{
    // The handler reads next and failing by reference, so the test can change the backend's
    // answers between heartbeats. An empty next leaves next_heartbeat out of the reply.
    std::optional<int> next = 10;
    bool failing = false;
    f.backend.handler = [&](const QString& action, const Json&) {
        if (action == "device.heartbeat" && failing)
            return AccountFixture::fail(500, "busy");
        if (action == "device.heartbeat") {
            Json d = Json{{"is_valid", true}, {"subscription_version", "v2"}};
            if (next)
                d["next_heartbeat"] = *next;
            return AccountFixture::ok(d);
        }
        return AccountFixture::ok();
    };
    std::optional<QString> version;
    f.devices.setSubscriptionVersionHandler([&](std::optional<QString> v) { version = v; });
    registerOk();
    // The backend asked for 10 seconds, which is raised to the lower limit of 30.
    EXPECT_EQ(f.devices.heartbeatIntervalSeconds(), 30);
    EXPECT_EQ(version, QStringLiteral("v2"));

    next = 900;
    runTask(f.devices.sendHeartbeat());
    // 900 is cut to the upper limit of 300 for intervals set by the backend.
    EXPECT_EQ(f.devices.heartbeatIntervalSeconds(), 300);
    next.reset();
    runTask(f.devices.sendHeartbeat());
    // A reply without next_heartbeat keeps the current interval instead of going back to a
    // default.
    EXPECT_EQ(f.devices.heartbeatIntervalSeconds(), 300);

    failing = true;
    const HeartbeatResult first = runTask(f.devices.sendHeartbeat());
    EXPECT_FALSE(first.isValid);
    // The 60 in a failed result is not the running interval, which is still 300 after this first
    // failure.
    EXPECT_EQ(first.nextHeartbeatSeconds, 60);
    EXPECT_EQ(first.message, QStringLiteral("busy"));
    EXPECT_EQ(f.devices.heartbeatIntervalSeconds(), 300);
    runTask(f.devices.sendHeartbeat());
    // The second failure in a row doubles the interval, 300 to 600. The third leaves it at 600
    // rather than 1200, so back-off may pass the 300 limit but does not keep growing.
    EXPECT_EQ(f.devices.heartbeatIntervalSeconds(), 600);
    runTask(f.devices.sendHeartbeat());
    EXPECT_EQ(f.devices.heartbeatIntervalSeconds(), 600);
    EXPECT_EQ(f.devices.consecutiveFailures(), 3);
    // Failures slow the heartbeat but do not end it, so it can recover without a new registration.
    EXPECT_TRUE(f.devices.isHeartbeatRunning());

    failing = false;
    next = 10;
    runTask(f.devices.sendHeartbeat());
    // One success clears the failure count and applies the backend's value again, 10 raised to 30.
    EXPECT_EQ(f.devices.heartbeatIntervalSeconds(), 30);
    EXPECT_EQ(f.devices.consecutiveFailures(), 0);

    // The timer really runs at the interval: 30 s at this scale is 300 ms.
    const int before = f.sent("device.heartbeat");
    // Two more heartbeats show that the timer repeats rather than firing once. The 20 seconds are
    // only an upper bound for slow machines.
    EXPECT_TRUE(waitUntil([&] { return f.sent("device.heartbeat") >= before + 2; }, std::chrono::seconds(20)));
    // The handler refers to next and failing, so no heartbeat may be left to read them after the
    // test returns.
    settle();
}

TEST_F(DeviceManagerTest, KickInEitherFormStopsTheHeartbeatAndCallsBackOnce)
{
    for (const bool outer : {false, true}) {
        SCOPED_TRACE(outer);
        // The previous pass leaves the backend answering 3002 to every action, registration
        // included, so both forms are reset before registerOk().
        f.backend.outerReply.reset();
        f.backend.handler = {};
        registerOk();
        int kicked = 0;
        f.devices.setKickedCallback([&] { ++kicked; });
        if (outer)
            f.backend.outerReply = Json{{"code", 3002}, {"message", "kicked"}};
        else
            f.backend.handler = [](const QString&, const Json&) { return AccountFixture::fail(3002, "kicked"); };
        const HeartbeatResult result = runTask(f.devices.sendHeartbeat());
        EXPECT_TRUE(result.kicked);
        EXPECT_FALSE(result.isValid);
        // Zero seconds goes with the stopped heartbeat: after a kick there is no next one to
        // schedule.
        EXPECT_EQ(result.nextHeartbeatSeconds, 0);
        EXPECT_EQ(kicked, 1);
        EXPECT_FALSE(f.devices.isHeartbeatRunning());
        EXPECT_FALSE(f.devices.isRegistered());
        EXPECT_FALSE(f.devices.userId());
        // The stored time is polled for, because its removal need not have finished when
        // sendHeartbeat() returns.
        EXPECT_TRUE(waitUntil([&] { return !f.fx.read("device_registered_at"); }));
        // The callback refers to this pass's kicked counter, so it is removed before the counter
        // goes out of scope.
        f.devices.setKickedCallback({});
        settle();
    }
}

TEST_F(DeviceManagerTest, UnknownDeviceReRegistersOnceForConcurrentHeartbeats)
{
    registerOk();
    bool unknown = true;
    f.backend.delayMs = 30;
    // Only heartbeats are refused. Registration still succeeds, which lets the recovery from 3003
    // complete.
    f.backend.handler = [&](const QString& action, const Json&) {
        if (action == "device.heartbeat" && unknown)
            return AccountFixture::fail(3003, "device not found");
        return AccountFixture::ok();
    };
    const int registrations = f.sent("device.register");
    auto first = f.devices.sendHeartbeat();
    const HeartbeatResult result = runTask(std::move(first));
    EXPECT_TRUE(result.notFound);
    // The re-registration is part of handling the heartbeat: by the time the result is returned,
    // the request has been sent and its success logged.
    EXPECT_EQ(f.sent("device.register"), registrations + 1);
    EXPECT_EQ(f.fx.logged("Re-registration successful after 3003"), 1);
    EXPECT_TRUE(f.devices.isRegistered());

    // Two re-registrations asked for at once share one request.
    unknown = false;
    // Both calls are made before either is run to its end, so the second meets the first still
    // under way. The total rises from one extra registration to two, not three.
    auto a = f.devices.reRegister();
    auto b = f.devices.reRegister();
    EXPECT_TRUE(runTask(std::move(a)).success);
    EXPECT_TRUE(runTask(std::move(b)).success);
    EXPECT_EQ(f.sent("device.register"), registrations + 2);
    settle();
}

TEST_F(DeviceManagerTest, DeviceListIsSharedByConcurrentCallersAndTypedStrictly)
{
    f.backend.delayMs = 30;
    // The first entry has only an id and the current flag, and the reply has no max_devices, so
    // the defaults can be checked beside an entry with more fields.
    Json reply = Json{{"devices", Json::array({Json{{"device_id", "d1"}, {"is_current", true}}, Json{{"device_id", "d2"},
                                                {"device_name", "Laptop"}, {"client_version", "1.3.13"}}})}};
    f.backend.handler = [&](const QString&, const Json&) { return AccountFixture::ok(reply); };
    auto a = f.devices.loadDeviceList();
    auto b = f.devices.loadDeviceList();
    const DeviceListResult first = runTask(std::move(a));
    const DeviceListResult second = runTask(std::move(b));
    EXPECT_EQ(f.sent("device.list"), 1);
    EXPECT_EQ(f.lastParams("device.list"), (Json{{"page", 1}, {"page_size", 1000}}));
    ASSERT_TRUE(first.success);
    // No max_devices in the reply means the default of 3.
    EXPECT_EQ(first.maxDevices, 3);
    ASSERT_EQ(first.devices.size(), 2);
    EXPECT_EQ(second.devices.size(), 2);
    EXPECT_TRUE(first.devices[0].isCurrent);
    EXPECT_EQ(first.devices[0].deviceName, "Unknown Device");
    EXPECT_EQ(first.devices[0].deviceType, "unknown");
    // An unset client version is left out of the JSON, not written as null or as an empty string.
    EXPECT_FALSE(first.devices[0].toJson().contains("client_version"));
    EXPECT_EQ(first.devices[1].toJson()["client_version"], "1.3.13");

    reply = Json{{"max_devices", "5"}};
    const DeviceListResult broken = runTask(f.devices.loadDeviceList());
    EXPECT_FALSE(broken.success);
    // A max_devices of the wrong type is a failure, not a missing value: the result carries -1 and
    // no devices instead of the default 3.
    EXPECT_EQ(broken.maxDevices, -1);
    EXPECT_TRUE(broken.devices.isEmpty());
    // One entry that is not a map fails the whole list; it is not skipped.
    reply = Json{{"devices", Json::array({"not a map"})}};
    EXPECT_FALSE(runTask(f.devices.loadDeviceList()).success);
}

TEST_F(DeviceManagerTest, TheNextSessionSendsItsOwnDeviceListInsteadOfJoiningTheEndedOnes)
{
    // The first list is still on its way (sent with the first account's session) when the session ends.
    f.backend.delayMs = 80;
    // Requests are numbered as they are answered and the number picks the device id, so the id in
    // a result shows which request the caller received.
    int answered = 0;
    f.backend.handler = [&](const QString& action, const Json&) {
        if (action != "device.list")
            return AccountFixture::ok();
        ++answered;
        const std::string id = answered == 1 ? "first-account-device" : "second-account-device";
        return AccountFixture::ok(Json{{"devices", Json::array({Json{{"device_id", id}}})}});
    };
    auto first = f.devices.loadDeviceList();
    // The first request must have left before the session ends; otherwise it might be sent under
    // the next one and the test would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return f.sent("device.list") == 1; }));
    SessionScope::instance().end();
    auto second = f.devices.loadDeviceList();
    const DeviceListResult old = runTask(std::move(first));
    const DeviceListResult mine = runTask(std::move(second));
    EXPECT_EQ(f.sent("device.list"), 2) << "the next session joined the ended session's request";
    // Ending the session does not fail the earlier caller, who still gets an answer from the first
    // request.
    ASSERT_TRUE(old.success);
    ASSERT_TRUE(mine.success);
    ASSERT_EQ(mine.devices.size(), 1);
    EXPECT_EQ(mine.devices[0].deviceId, "second-account-device");

    // Within one session callers still share one request.
    auto a = f.devices.loadDeviceList();
    auto b = f.devices.loadDeviceList();
    runTask(std::move(a));
    runTask(std::move(b));
    EXPECT_EQ(f.sent("device.list"), 3);
}

TEST_F(DeviceManagerTest, RemoveAnswersTrueOrFalse)
{
    EXPECT_TRUE(runTask(f.devices.removeDevice("d2")));
    EXPECT_EQ(f.lastParams("device.remove"), (Json{{"target_device_id", "d2"}}));
    f.backend.handler = [](const QString&, const Json&) { return AccountFixture::fail(3003, "device not found"); };
    // A refusal becomes false plus a log line, so callers need not catch an exception.
    EXPECT_FALSE(runTask(f.devices.removeDevice("nope")));
    EXPECT_EQ(f.fx.logged("removeDevice failed"), 1);
}

TEST_F(DeviceManagerTest, LogoutStopsTheHeartbeatAndForgetsTheUserButKeepsTheDevice)
{
    registerOk();
    runTask(f.devices.onLogout());
    EXPECT_FALSE(f.devices.isHeartbeatRunning());
    EXPECT_FALSE(f.devices.isRegistered());
    EXPECT_FALSE(f.fx.read("user_id"));
    // Logout clears the registered state in memory but leaves the stored time and id, unlike a
    // kick, which removes the stored time as well.
    EXPECT_TRUE(f.fx.read("device_registered_at"));
    EXPECT_TRUE(f.fx.read("device_id"));
    const int sent = f.sent("device.heartbeat");
    // A skipped heartbeat reports valid, so being signed out does not look like a refusal. The
    // unchanged count shows that nothing was sent.
    EXPECT_TRUE(runTask(f.devices.sendHeartbeat()).isValid);  // skipped: not registered
    EXPECT_EQ(f.sent("device.heartbeat"), sent);
}

TEST_F(DeviceManagerTest, AnswersOfTheSignedOutSessionStartNothing)
{
    // Each answer arrives after the sign-out; none may restart the heartbeat, register the device, pass
    // on the subscription version or call the kick back.
    const struct {
        const char* name;
        const char* heartbeatCode;  // "ok" with a new interval, or the backend's code
    } cases[] = {{"interval", "ok"}, {"unknown device", "3003"}, {"kicked", "3002"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous pass left a refusing handler and a delay behind; both are undone so that
        // registerOk() can succeed.
        f.backend.handler = {};
        f.backend.delayMs = 0;
        registerOk();
        // This stops the timer and waits for its last heartbeat, so the only one under way later
        // is the one started below. The device stays registered, so that one is really sent.
        settle();
        int kicked = 0, versions = 0;
        f.devices.setKickedCallback([&] { ++kicked; });
        f.devices.setSubscriptionVersionHandler([&](std::optional<QString>) { ++versions; });
        // The handler copies this string because it stays in the fixture after the pass that made
        // it has ended.
        const std::string code = c.heartbeatCode;
        f.backend.handler = [code](const QString& action, const Json&) {
            if (action == "device.heartbeat" && code == "ok")
                return AccountFixture::ok(Json{{"is_valid", true}, {"next_heartbeat", 45}, {"subscription_version", "9"}});
            if (action == "device.heartbeat")
                return AccountFixture::fail(std::stoi(code), "refused");
            return AccountFixture::ok();
        };
        // The delay holds the answer back long enough for the logout to finish first.
        f.backend.delayMs = 80;
        const int registrations = f.sent("device.register");
        auto heartbeat = f.devices.sendHeartbeat();
        // Without a request under way at this point, the checks after the logout would pass
        // without testing a late answer.
        ASSERT_TRUE(f.devices.isHeartbeatInFlight());
        runTask(f.devices.onLogout());
        const HeartbeatResult late = runTask(std::move(heartbeat));
        // The late answer's code is not passed on: even 3002 and 3003 give a result that is
        // neither kicked nor not found.
        EXPECT_FALSE(late.kicked);
        EXPECT_FALSE(late.notFound);
        EXPECT_FALSE(f.devices.isHeartbeatRunning());
        EXPECT_FALSE(f.devices.isRegistered());
        EXPECT_FALSE(f.devices.userId());
        EXPECT_FALSE(f.fx.read("user_id"));
        EXPECT_EQ(f.sent("device.register"), registrations);
        EXPECT_EQ(kicked, 0);
        EXPECT_EQ(versions, 0);
        f.devices.setKickedCallback({});
        f.devices.setSubscriptionVersionHandler({});
    }

    // A registration whose answer lands after the sign-out leaves the device unregistered and silent.
    f.backend.handler = {};
    f.backend.delayMs = 80;
    // Calling registerDevice() already starts the registration; its task is run to the end only
    // after the logout.
    auto registration = f.devices.registerDevice("user-1");
    runTask(f.devices.onLogout());
    const int heartbeats = f.sent("device.heartbeat");
    // The backend accepts the registration, but the caller is told it failed, because its session
    // is over.
    EXPECT_FALSE(runTask(std::move(registration)).success);
    EXPECT_FALSE(f.devices.isRegistered());
    EXPECT_FALSE(f.devices.isHeartbeatRunning());
    // A heartbeat wrongly started by the late answer gets time to show up in the count.
    spinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(f.sent("device.heartbeat"), heartbeats);

    // With nobody signed in, a re-registration asks nothing of the backend.
    const int registrations = f.sent("device.register");
    // reRegister() takes no user and relies on the remembered one, which the logout has cleared,
    // so it fails before sending anything.
    EXPECT_FALSE(runTask(f.devices.reRegister()).success);
    EXPECT_EQ(f.sent("device.register"), registrations);
}
