/*
 * Drives the loaded core through its C symbols and checks return codes, released strings, status
 * JSON and log text for pings, outbound swaps, tunnel calls, the file log and crash handling.
 * Faults set through m_core->setFault() steer the core into rare answers, and passing nullptr
 * takes a fault away again. Tests that need traffic start an engine from the fixture's document
 * and send requests through its proxy ports to a LoopbackHttpServer. The crash triggers run in a
 * forked child, so the test process survives them.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LoopbackClient.h"
#include "LoopbackHttpServer.h"
#include "StandinCoreFixture.h"

namespace {
const char* kSwapSentinel = "__ozm_self_test_unloaded_tag_sentinel__do_not_use__v291";
const char* kTerminateSentinel = "__ozm_self_test_session_term_sentinel_v292";

int closedLoopbackPort()
{
    // A port that was just free: bound and released again, so nothing listens there.
    LoopbackHttpServer probe("");
    // The number is copied into the return value before the probe's destructor closes the socket,
    // so the caller receives a port that has already been released.
    return probe.port();
}

// Returns bare file names, not paths, in whatever order the directory yields them. The length test
// comes before the suffix compare because size() - 4 would wrap around for a name such as "abc",
// and compare() would then throw.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
            names.push_back(name);
    }
    return names;
}
}

class StandinCoreControlTest : public StandinCoreFixture {
protected:
    // Parses the probe's text into JSON. The null fault is checked through the raw function
    // pointer instead, since that test is about the pointer itself.
    std::optional<nlohmann::json> pingEx(const nlohmann::json& outbound)
    {
        return m_core->takeJson(m_core->fn<char* (*)(const char*, uint32_t)>("ozm_ping_ex")(outbound.dump().c_str(), 1000));
    }
    int32_t call(const char* symbol, const char* argument)
    {
        return m_core->fn<int32_t (*)(const char*)>(symbol)(argument);
    }
};

TEST_F(StandinCoreControlTest, PingTimesATcpConnectToEachProtocolsServer)
{
    LoopbackHttpServer listening("");
    const int open = listening.port();
    const int closed = closedLoopbackPort();
    // Each entry keeps its server address in a different place: a list under "sv", flat fields, an
    // "ep" string joining host and port, or a nested "endpoint" object. Building the same list for
    // both ports leaves the port as the sole difference between the passing and failing runs.
    const auto entries = [](int port) {
        return std::vector<nlohmann::json>{
            StandinCoreFixture::vmessOutbound("127.0.0.1", port),
            {{"c", "a3"}, {"s", {{"sv", {{{"a", "127.0.0.1"}, {"p", port}, {"pw", "x"}}}}}}},
            {{"c", "a5"}, {"s", {{"v", 2}, {"a", "127.0.0.1"}, {"p", port}}}},
            {{"c", "a6"}, {"s", {{"sk", ""}, {"pr", {{{"ep", "127.0.0.1:" + std::to_string(port)}, {"pk", ""}}}}}}},
            {{"c", "lurmond"}, {"s", {{"address", "127.0.0.1"}, {"port", port}, {"password", ""}}}},
            {{"c", "vesprin"}, {"s", {{"endpoint", {{"ip", "127.0.0.1"}, {"port", port}}}}}},
        };
    };
    for (const auto& entry : entries(open)) {
        EXPECT_GE(m_core->ping(entry.dump().c_str(), 1000), 0) << entry.dump();
        const auto probe = pingEx(entry);
        ASSERT_TRUE(probe) << entry.dump();
        EXPECT_EQ((*probe)["ok"], true);
        EXPECT_GE((*probe)["returned_ms"].get<long long>(), 0);
        EXPECT_EQ((*probe)["cold_ms"], (*probe)["returned_ms"]);
        EXPECT_EQ((*probe)["target"], "127.0.0.1:" + std::to_string(open));
    }
    for (const auto& entry : entries(closed)) {
        EXPECT_LT(m_core->ping(entry.dump().c_str(), 1000), 0) << entry.dump();
        EXPECT_EQ((*pingEx(entry))["ok"], false);
    }
    // Read here, straight after the refused connects, because the failing pings below may put
    // another message in its place.
    EXPECT_NE(m_core->lastError().value_or("").find("connect 127.0.0.1"), std::string::npos);
    EXPECT_LT(m_core->ping(R"({"c":"b4","t":"x0"})", 1000), 0) << "block outbound names no server";
    EXPECT_LT(m_core->ping("not json", 1000), 0);
}

TEST_F(StandinCoreControlTest, PingFaultsShapeTheStructuredProbe)
{
    LoopbackHttpServer listening("");
    const auto entry = vmessOutbound("127.0.0.1", listening.port());
    auto pingExRaw = m_core->fn<char* (*)(const char*, uint32_t)>("ozm_ping_ex");

    // Each value replaces the one before: "null" gives no text at all, "text" turns returned_ms
    // into a string, and "notok" reports a failed probe although the server is listening.
    m_core->setFault("PING_EX", "null");
    EXPECT_EQ(pingExRaw(entry.dump().c_str(), 1000), nullptr);
    m_core->setFault("PING_EX", "text");
    EXPECT_TRUE((*pingEx(entry))["returned_ms"].is_string());
    m_core->setFault("PING_EX", "notok");
    EXPECT_EQ((*pingEx(entry))["ok"], false);
    // Cleared first, so that the failure of the plain ping below comes from PING_FAIL alone.
    m_core->setFault("PING_EX", nullptr);
    m_core->setFault("PING_FAIL", "1");
    EXPECT_LT(m_core->ping(entry.dump().c_str(), 1000), 0);
}

TEST_F(StandinCoreControlTest, EveryTextResultIsReleasedExactlyOnce)
{
    // Later counts are compared with this starting value rather than with zero, so strings already
    // outstanding do not upset the test.
    const auto before = m_core->outstandingStrings();
    // Gives ozm_last_error a text to return, which the non-null assertion in the loop needs.
    m_core->setFault("LAST_ERROR", "something failed");
    for (const char* symbol : {"ozm_ver", "ozm_last_error", "ozm_qlog", "ozm_capabilities", "ozm_runtime_status",
             "ozm_tessel_status", "ozm_tun_probe"}) {
        char* text = m_core->fn<char* (*)()>(symbol)();
        ASSERT_NE(text, nullptr) << symbol;
        EXPECT_EQ(m_core->outstandingStrings(), before + 1) << symbol;
        m_core->frs(text);
        EXPECT_EQ(m_core->outstandingStrings(), before) << symbol;
    }
    // The empty object names no server, yet the call still hands out a string that has to be
    // released.
    char* probe = m_core->fn<char* (*)(const char*, uint32_t)>("ozm_ping_ex")("{}", 100);
    EXPECT_EQ(m_core->outstandingStrings(), before + 1);
    m_core->frs(probe);

    // A second release of the same pointer is counted and ignored, never freed twice.
    const auto bad = m_core->badReleases();
    char* version = m_core->fn<char* (*)()>("ozm_ver")();
    m_core->frs(version);
    m_core->frs(version);
    EXPECT_EQ(m_core->badReleases(), bad + 1);
    EXPECT_EQ(m_core->outstandingStrings(), before);
    // Releasing null changes nothing: the bad-release count stays at the one added by the double
    // release.
    m_core->frs(nullptr);
    EXPECT_EQ(m_core->badReleases(), bad + 1);
}

TEST_F(StandinCoreControlTest, InPlaceSwapMovesTrafficToTheNewTagAndTerminationCutsSessions)
{
    // Before any engine: the self-test answers of the client's binding.
    EXPECT_NE(call("ozm_set_active_outbound", kSwapSentinel), 0);
    // The message is fetched before the next call into the core, so it belongs to the refused
    // swap.
    const std::string error = m_core->lastError().value_or("");
    EXPECT_NE(error.find("not found"), std::string::npos) << error;
    EXPECT_EQ(call("ozm_terminate_outbound_sessions", kTerminateSentinel), -1);
    m_core->setFault("SWAP_SELFTEST", "accept");
    EXPECT_EQ(call("ozm_set_active_outbound", kSwapSentinel), 0);
    m_core->setFault("SWAP_SELFTEST", nullptr);

    LoopbackHttpServer origin("swapped");
    startEngine(document(inbounds(), globalRouting()));
    // The same sentinel that gave -1 before the engine started now gives 0, meaning the call works
    // but no session carries that tag.
    EXPECT_EQ(call("ozm_terminate_outbound_sessions", kTerminateSentinel), 0);
    // An unknown tag is refused. The order matters here: ozm_swap_outbound has to register the tag
    // before ozm_set_active_outbound can accept it.
    EXPECT_NE(call("ozm_set_active_outbound", "p_0123456789abcdef"), 0);
    // The test starts nothing on port 9, yet the request below must still return the origin's
    // page, so delivery cannot depend on this server.
    nlohmann::json swapped = vmessOutbound("127.0.0.1", 9);
    swapped["t"] = "p_0123456789abcdef";
    EXPECT_EQ(call("ozm_swap_outbound", swapped.dump().c_str()), 0);
    EXPECT_EQ(call("ozm_set_active_outbound", "p_0123456789abcdef"), 0);
    EXPECT_EQ((*m_core->runtimeStatus())["active_outbound"], "p_0123456789abcdef");

    const int cored = m_core->fn<int32_t (*)(uint16_t)>("ozm_cored_start")(0);
    // "localhost" takes the catch-all rule to "p0", which now means the swapped-in outbound.
    EXPECT_EQ(loopback::bodyOf(loopback::socksGet(m_socksPort, "localhost", origin.port(), "/").response), "swapped");
    // The traffic must be booked under the new tag, with no entry left for "p0" even though the
    // routing rule still names it.
    const auto tags = perTag(cored);
    EXPECT_TRUE(tags.contains("p_0123456789abcdef")) << tags.dump();
    EXPECT_FALSE(tags.contains("p0"));

    // A tunnel left open is aborted by terminating its tag.
    const int fd = loopback::connectTo(m_httpPort);
    loopback::sendAll(fd, "CONNECT localhost:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n");
    // Waiting for the 200 reply makes sure the tunnel is established before its tag is terminated;
    // otherwise the expected count of 1 could depend on timing.
    ASSERT_EQ(loopback::readHead(fd).rfind("HTTP/1.1 200", 0), 0u);
    // The result is the number of sessions cut: 0 for the old tag, then 1 for the tag that carries
    // the open tunnel.
    EXPECT_EQ(call("ozm_terminate_outbound_sessions", "p0"), 0);
    EXPECT_EQ(call("ozm_terminate_outbound_sessions", "p_0123456789abcdef"), 1);
    // An empty read shows that the tunnel ended without passing on any bytes.
    EXPECT_EQ(loopback::readAll(fd), "");
    close(fd);
    EXPECT_EQ(m_core->fn<int32_t (*)()>("ozm_terminate_all_sessions")(), 0);
}

TEST_F(StandinCoreControlTest, TunCallsAreSimulatedWithTheClientsCodes)
{
    struct Case {
        const char* bypass;
        int code;
    };
    // Text that is not a JSON list of strings gives -1, a string that is no IP address gives -3,
    // and a list mixing IPv4 and IPv6 is accepted. The accepted case stands last so that the loop
    // leaves the device active for the checks that follow.
    for (const auto& c : std::vector<Case>{{"not json", -1}, {R"({"a":1})", -1}, {R"(["1.2.3.4", 5])", -1},
             {R"(["1.2.3.4", "not-an-ip"])", -3}, {R"(["1.2.3.4", "::1"])", 0}})
        EXPECT_EQ(call("ozm_tun_native_start", c.bypass), c.code) << c.bypass;
    EXPECT_EQ((*m_core->runtimeStatus())["tun"]["active"], true);
    EXPECT_EQ(call("ozm_update_bypass_ips", R"(["5.6.7.8"])"), 0);
    EXPECT_EQ((*m_core->runtimeStatus())["tun"]["bypass_ips"], nlohmann::json({"5.6.7.8"}));
    m_core->fn<void (*)()>("ozm_tun_native_stop")();
    EXPECT_EQ(call("ozm_update_bypass_ips", R"(["5.6.7.8"])"), -2) << "no device, no live update";

    auto startAsync = m_core->fn<int64_t (*)(const char*)>("ozm_tun_native_start_async");
    auto status = m_core->fn<int32_t (*)(int64_t)>("ozm_tun_native_start_status");
    auto forget = m_core->fn<void (*)(int64_t)>("ozm_tun_native_start_forget");
    // With a 100 ms delay the first status is 0 for pending; after the 150 ms sleep it is 1 for
    // ready. Once forgotten, the same task number is unknown and gives -2.
    m_core->setFault("TUN_ASYNC_MS", "100");
    const int64_t task = startAsync(R"(["1.2.3.4"])");
    ASSERT_GT(task, 0);
    EXPECT_EQ(status(task), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(status(task), 1);
    forget(task);
    EXPECT_EQ(status(task), -2);

    m_core->setFault("TUN_ASYNC", "fail");
    // No delay, so the failure can be read on the first status call without sleeping.
    m_core->setFault("TUN_ASYNC_MS", "0");
    const int64_t failing = startAsync("[]");
    EXPECT_EQ(status(failing), -1);
    EXPECT_NE(m_core->lastError().value_or("").find("wintun"), std::string::npos);
    forget(failing);

    // The text after "deny:" is split at semicolons, so this value becomes two entries in the
    // probe's error list.
    m_core->setFault("TUN_PROBE", "deny:driver missing;not elevated");
    const auto probe = m_core->takeJson(m_core->fn<char* (*)()>("ozm_tun_probe")());
    EXPECT_EQ((*probe)["can_start"], false);
    EXPECT_EQ((*probe)["errors"], nlohmann::json({"driver missing", "not elevated"}));
}

TEST_F(StandinCoreControlTest, FileLogWritesIntoTheDataFolderWhileOn)
{
    LoopbackHttpServer origin("logged");
    const std::string logPath = m_dir.filePath("logs/ozmcore.log").toStdString();
    // Switched on before the engine starts, or the "engine started" line would be missing from the
    // file.
    EXPECT_EQ(m_core->fn<int32_t (*)(int32_t)>("ozm_set_file_log_enabled")(1), 0);
    startEngine(document(inbounds(), globalRouting()));
    ASSERT_EQ(loopback::socksGet(m_socksPort, "127.0.0.1", origin.port(), "/").connectReply, 0);
    EXPECT_EQ(m_core->fn<int32_t (*)(int32_t)>("ozm_set_file_log_enabled")(0), 0);
    std::ifstream in(logPath);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("engine started"), std::string::npos) << text;
    EXPECT_NE(text.find("via d0"), std::string::npos) << text;
    // The size is taken after logging is off and before end(). Stopping the engine still produces
    // a message, which has to appear in the in-memory log while the file keeps this size.
    const auto sizeWhenOff = std::filesystem::file_size(logPath);
    m_core->end();
    EXPECT_EQ(std::filesystem::file_size(logPath), sizeWhenOff) << "nothing is written while the file log is off";
    EXPECT_NE(m_core->take(m_core->fn<char* (*)()>("ozm_qlog")()).value_or("").find("engine stopped"), std::string::npos);
}

TEST_F(StandinCoreControlTest, StateAndRuntimeStatusFollowTheInjectedCrash)
{
    startEngine(document(inbounds(), globalRouting()));
    m_core->setFault("STATE", "crashed");
    m_core->setFault("CRASH_CLASS", "fatal_config");
    m_core->setFault("CRASH_MESSAGE", "engine panicked");
    EXPECT_EQ(m_core->state(), 0);
    const auto status = m_core->runtimeStatus();
    EXPECT_EQ((*status)["engine_state"], "crashed");
    EXPECT_EQ((*status)["last_error_class"], "fatal_config");
    EXPECT_EQ((*status)["last_error_message"], "engine panicked");
    // With the fault gone the state is 1 again, so the injected crash changed what was reported
    // and did not stop the engine.
    m_core->setFault("STATE", nullptr);
    EXPECT_EQ(m_core->state(), 1);
}

TEST_F(StandinCoreControlTest, DebugCrashTriggersWriteADumpAndEndTheProcess)
{
    struct Case {
        const char* trigger;
        const char* prefix;
    };
    for (const auto& c : std::vector<Case>{{"ozm_debug_panic", "rust-panic-"}, {"ozm_debug_segfault", "signal-crash-"},
             {"ozm_debug_divzero", "signal-crash-"}}) {
        // A folder for each trigger keeps the dumps apart; two of the triggers share the
        // "signal-crash-" prefix, and the check below expects exactly one file.
        const std::string crashDir = m_dir.filePath(QString("crash-") + c.trigger).toStdString();
        // Both symbols are looked up before the fork, which leaves the child with little more to
        // do than call them.
        auto setCrashDir = m_core->fn<int32_t (*)(const char*)>("ozm_set_crash_dir");
        auto trigger = m_core->fn<void (*)()>(c.trigger);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Code 3 marks a failed setup, so the parent can tell it from a crash. _exit() is used
            // so that the child does not run the test process's exit handlers.
            if (setCrashDir(crashDir.c_str()) != 0)
                _exit(3);
            trigger();
            _exit(0); // not reached when the trigger works
        }
        int status = 0;
        pid_t done = 0;
        // Polls for up to 200 x 50 ms, about ten seconds. waitpid() with WNOHANG gives 0 while the
        // child is still running, so a hanging trigger cannot block the test run.
        for (int i = 0; i < 200 && done == 0; ++i) {
            done = waitpid(child, &status, WNOHANG);
            if (done == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (done == 0) {
            // The second waitpid() reaps the killed child, so no zombie is left behind when FAIL()
            // leaves the test.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << c.trigger << " did not end the process";
        }
        // Death by signal counts, and so does an exit code other than 0, where the trigger simply
        // returned, and 3, where the dump folder was refused.
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3))
            << c.trigger;
        const auto dumps = filesStartingWith(crashDir, c.prefix);
        ASSERT_EQ(dumps.size(), 1u) << c.trigger;
        EXPECT_GT(std::filesystem::file_size(crashDir + "/" + dumps[0]), 0u);
    }
}
