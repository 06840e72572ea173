/*
 * Loads the built variants of the core and compares the symbols each one exports with the tables
 * below. The tables split the symbols into required ones, optional ones and groups that count only
 * when complete. The variants lack chosen symbols, which lets the tests pin down what a client
 * finds missing in each. Two further tests call into the variants to check that the reduced ones
 * still work and describe themselves correctly.
 */
#include <dlfcn.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StandinCoreFixture.h"
#include "common/BuildPaths.h"

namespace {
// A name belongs either here or in kOptional. The tests walk both lists, so a new export has to be
// added to one of them to be checked.
const std::vector<std::string> kRequired = {"ozm_setup", "ozm_begin", "ozm_end", "ozm_state", "ozm_qu", "ozm_qd",
    "ozm_ping", "ozm_ver", "ozm_last_error", "ozm_qlog", "ozm_frs"};
const std::vector<std::string> kOptional = {"ozm_ping_ex", "ozm_capabilities", "ozm_runtime_status",
    "ozm_set_file_log_enabled", "ozm_tessel_subscribe", "ozm_tessel_status", "ozm_tessel_switch", "ozm_tun_native_start",
    "ozm_tun_native_stop", "ozm_update_bypass_ips", "ozm_set_crash_dir", "ozm_begin_file", "ozm_debug_panic",
    "ozm_debug_segfault", "ozm_debug_divzero", "ozm_tun_probe", "ozm_tun_native_start_async",
    "ozm_tun_native_start_status", "ozm_tun_native_start_forget", "ozm_set_active_outbound", "ozm_swap_outbound",
    "ozm_terminate_outbound_sessions", "ozm_terminate_all_sessions", "ozm_cored_start", "ozm_cored_stop",
    "ozm_cored_listening_port"};

// The client's groups, each complete only when every symbol is exported.
const std::vector<std::vector<std::string>> kGroups = {{"ozm_ping_ex"}, {"ozm_capabilities", "ozm_runtime_status"},
    {"ozm_set_file_log_enabled"}, {"ozm_tessel_subscribe", "ozm_tessel_status", "ozm_tessel_switch"},
    {"ozm_tun_native_start", "ozm_tun_native_stop"}, {"ozm_update_bypass_ips"}, {"ozm_set_crash_dir"}, {"ozm_begin_file"},
    {"ozm_debug_panic", "ozm_debug_segfault", "ozm_debug_divzero"},
    {"ozm_tun_probe", "ozm_tun_native_start_async", "ozm_tun_native_start_status", "ozm_tun_native_start_forget"},
    {"ozm_set_active_outbound", "ozm_swap_outbound"}, {"ozm_terminate_outbound_sessions", "ozm_terminate_all_sessions"},
    {"ozm_cored_start", "ozm_cored_stop", "ozm_cored_listening_port"}};

// One missing symbol is enough to make the whole group unusable.
bool groupComplete(const StandinCoreLibrary& core, const std::vector<std::string>& group)
{
    for (const auto& symbol : group)
        if (!core.has(symbol.c_str()))
            return false;
    return true;
}
}

TEST(StandinCoreExports, FileNameIsExactlyTheCoreLibraryName)
{
    // The variants share one file name, so they can differ only in their folder; the part after
    // the last slash is what gets compared.
    for (const std::string path : {OZM_STANDIN_FULL_PATH, OZM_STANDIN_MINIMAL_PATH, OZM_STANDIN_NOQLOG_PATH, OZM_STANDIN_PARTIAL_PATH})
        EXPECT_EQ(path.substr(path.rfind('/') + 1), "ozmcore.dll") << path;
}

TEST(StandinCoreExports, LoadedCoreAnswersToItsBareSoname)
{
    // This has to come first: RTLD_NOLOAD below never loads a library, it only finds one that is
    // already in the process.
    auto& core = StandinCoreFixture::variant(OZM_STANDIN_FULL_PATH);
    ASSERT_TRUE(core.loaded());
    // A worker opening "ozmcore.dll" by bare name must reach the copy already in the process.
    void* byName = dlopen("ozmcore.dll", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(byName, nullptr) << dlerror();
    EXPECT_NE(dlsym(byName, "ozm_ver"), nullptr);
}

TEST(StandinCoreExports, FullVariantExportsTheWholeTable)
{
    auto& core = StandinCoreFixture::variant(OZM_STANDIN_FULL_PATH);
    for (const auto& symbol : kRequired)
        EXPECT_TRUE(core.has(symbol.c_str())) << symbol;
    for (const auto& symbol : kOptional)
        EXPECT_TRUE(core.has(symbol.c_str())) << symbol;
    // This is the mangled C++ name of CoreRuntime::instance().
    EXPECT_FALSE(core.has("_ZN11CoreRuntime8instanceEv")) << "internal symbols must stay hidden";
}

TEST(StandinCoreExports, VariantsLackExactlyWhatTheyShould)
{
    struct Case {
        const char* path;
        bool everyRequired;
        bool anyGroupComplete;
        // The exact set of absent symbols: a name listed here that is exported fails the test,
        // just like an unlisted one that is not.
        std::set<std::string> missing;
    };
    // The minimal variant drops every optional symbol. The second lacks just "ozm_qlog", which is
    // in no group, so its groups stay complete. The partial variant lacks one symbol from each of
    // the 13 groups, so it exports many optional names without completing any group. A symbol
    // added to or moved between groups may need a change here too.
    const std::vector<Case> cases = {
        {OZM_STANDIN_MINIMAL_PATH, true, false, std::set<std::string>(kOptional.begin(), kOptional.end())},
        {OZM_STANDIN_NOQLOG_PATH, false, true, {"ozm_qlog"}},
        {OZM_STANDIN_PARTIAL_PATH, true, false,
            {"ozm_ping_ex", "ozm_runtime_status", "ozm_set_file_log_enabled", "ozm_tessel_switch", "ozm_tun_native_stop",
                "ozm_update_bypass_ips", "ozm_set_crash_dir", "ozm_begin_file", "ozm_debug_divzero",
                "ozm_tun_native_start_forget", "ozm_swap_outbound", "ozm_terminate_all_sessions", "ozm_cored_listening_port"}},
    };
    for (const auto& c : cases) {
        auto& core = StandinCoreFixture::variant(c.path);
        ASSERT_TRUE(core.loaded()) << c.path;
        for (const auto& symbol : kRequired)
            EXPECT_EQ(core.has(symbol.c_str()), !c.missing.count(symbol)) << c.path << " " << symbol;
        for (const auto& symbol : kOptional)
            EXPECT_EQ(core.has(symbol.c_str()), !c.missing.count(symbol)) << c.path << " " << symbol;
        bool anyComplete = false;
        for (const auto& group : kGroups)
            anyComplete |= groupComplete(core, group);
        EXPECT_EQ(anyComplete, c.anyGroupComplete) << c.path;
        // The test hooks are expected in the reduced variants as well, since they are not part of
        // the client's table.
        for (const char* hook : {"vabrix_standin_outstanding_strings", "vabrix_standin_set_fault"})
            EXPECT_TRUE(core.has(hook)) << c.path << " " << hook;
    }
}

TEST(StandinCoreExports, MinimalVariantStillServesTheRequiredCalls)
{
    auto& core = StandinCoreFixture::variant(OZM_STANDIN_MINIMAL_PATH);
    QTemporaryDir dir;
    ASSERT_EQ(core.setup(dir.path().toStdString().c_str()), 0);
    EXPECT_EQ(core.take(core.fn<char* (*)()>("ozm_ver")()).value_or(""), "2.10.1-standin");
    EXPECT_EQ(core.state(), 0);
    // A rejected document gives a nonzero code and leaves its reason in the last error.
    EXPECT_NE(core.begin("not json"), 0);
    EXPECT_NE(core.lastError().value_or("").find("not valid JSON"), std::string::npos);
    // Ending succeeds even though no engine was ever started.
    EXPECT_EQ(core.end(), 0);
}

TEST(StandinCoreExports, CapabilitiesReportTheDaemonOnlyWhereItIsExported)
{
    auto& full = StandinCoreFixture::variant(OZM_STANDIN_FULL_PATH);
    auto& partial = StandinCoreFixture::variant(OZM_STANDIN_PARTIAL_PATH);
    // Both variants can be asked, because the partial one keeps ozm_capabilities and lacks only
    // its partner ozm_runtime_status.
    const auto fullCaps = full.takeJson(full.fn<char* (*)()>("ozm_capabilities")());
    const auto partialCaps = partial.takeJson(partial.fn<char* (*)()>("ozm_capabilities")());
    ASSERT_TRUE(fullCaps && partialCaps);
    EXPECT_EQ((*fullCaps)["cored"]["embedded_supported"], true);
    // The port is -1 while no daemon is running, so a test that starts one in this process has to
    // stop it again.
    EXPECT_EQ((*fullCaps)["cored"]["listening_port"], -1);
    EXPECT_EQ((*fullCaps)["contract_version"], 3);
    // The partial variant still exports the start and stop calls but not ozm_cored_listening_port,
    // and an incomplete group has to be reported as unsupported.
    EXPECT_EQ((*partialCaps)["cored"]["embedded_supported"], false);
}
