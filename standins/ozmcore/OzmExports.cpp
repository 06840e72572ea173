// The C interface of the core. Every symbol sits under its own OZM_OMIT_<symbol> guard so the variant
// builds can leave groups out; only what is defined here is exported (everything else is hidden).
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include "CoreFileLog.h"
#include "CoreRuntime.h"
#include "CoredDaemon.h"
#include "CrashHandler.h"
#include "FaultSwitches.h"
#include "HangSwitch.h"
#include "StringLedger.h"
#include "TunSimulator.h"

// C linkage keeps the symbol names unmangled for lookup by name, and default visibility exports
// them from a library built with hidden symbols.
#define OZM_API extern "C" __attribute__((visibility("default")))

#ifndef OZM_VARIANT_NAME
// A variant build passes its own name as a string literal; without one the build calls itself
// "full".
#define OZM_VARIANT_NAME "full"
#endif

namespace {
// Turns an empty optional into nullptr, while an optional holding "" is still issued as a string,
// so a caller can tell nothing from empty text. The attribute avoids a warning in variants that
// omit its callers.
[[maybe_unused]] char* give(const std::optional<std::string>& text)
{
    return text ? StringLedger::instance().issue(*text) : nullptr;
}

// Builds the list of exports once, on first use. Each name stands under the same guard as its
// function below, so a build with OZM_OMIT_ozm_ping neither defines ozm_ping nor lists it. A new
// export needs both places, or the capabilities report will differ from the real symbols.
[[maybe_unused]] const VariantInfo& variantInfo()
{
    static const VariantInfo info = [] {
        VariantInfo v;
        v.name = OZM_VARIANT_NAME;
#ifndef OZM_OMIT_ozm_setup
        v.exported.push_back("ozm_setup");
#endif
#ifndef OZM_OMIT_ozm_begin
        v.exported.push_back("ozm_begin");
#endif
#ifndef OZM_OMIT_ozm_end
        v.exported.push_back("ozm_end");
#endif
#ifndef OZM_OMIT_ozm_state
        v.exported.push_back("ozm_state");
#endif
#ifndef OZM_OMIT_ozm_qu
        v.exported.push_back("ozm_qu");
#endif
#ifndef OZM_OMIT_ozm_qd
        v.exported.push_back("ozm_qd");
#endif
#ifndef OZM_OMIT_ozm_ping
        v.exported.push_back("ozm_ping");
#endif
#ifndef OZM_OMIT_ozm_ver
        v.exported.push_back("ozm_ver");
#endif
#ifndef OZM_OMIT_ozm_last_error
        v.exported.push_back("ozm_last_error");
#endif
#ifndef OZM_OMIT_ozm_qlog
        v.exported.push_back("ozm_qlog");
#endif
#ifndef OZM_OMIT_ozm_frs
        v.exported.push_back("ozm_frs");
#endif
#ifndef OZM_OMIT_ozm_ping_ex
        v.exported.push_back("ozm_ping_ex");
#endif
#ifndef OZM_OMIT_ozm_capabilities
        v.exported.push_back("ozm_capabilities");
#endif
#ifndef OZM_OMIT_ozm_runtime_status
        v.exported.push_back("ozm_runtime_status");
#endif
#ifndef OZM_OMIT_ozm_set_file_log_enabled
        v.exported.push_back("ozm_set_file_log_enabled");
#endif
#ifndef OZM_OMIT_ozm_tessel_subscribe
        v.exported.push_back("ozm_tessel_subscribe");
#endif
#ifndef OZM_OMIT_ozm_tessel_status
        v.exported.push_back("ozm_tessel_status");
#endif
#ifndef OZM_OMIT_ozm_tessel_switch
        v.exported.push_back("ozm_tessel_switch");
#endif
#ifndef OZM_OMIT_ozm_tun_native_start
        v.exported.push_back("ozm_tun_native_start");
#endif
#ifndef OZM_OMIT_ozm_tun_native_stop
        v.exported.push_back("ozm_tun_native_stop");
#endif
#ifndef OZM_OMIT_ozm_update_bypass_ips
        v.exported.push_back("ozm_update_bypass_ips");
#endif
#ifndef OZM_OMIT_ozm_set_crash_dir
        v.exported.push_back("ozm_set_crash_dir");
#endif
#ifndef OZM_OMIT_ozm_begin_file
        v.exported.push_back("ozm_begin_file");
#endif
#ifndef OZM_OMIT_ozm_debug_panic
        v.exported.push_back("ozm_debug_panic");
#endif
#ifndef OZM_OMIT_ozm_debug_segfault
        v.exported.push_back("ozm_debug_segfault");
#endif
#ifndef OZM_OMIT_ozm_debug_divzero
        v.exported.push_back("ozm_debug_divzero");
#endif
#ifndef OZM_OMIT_ozm_tun_probe
        v.exported.push_back("ozm_tun_probe");
#endif
#ifndef OZM_OMIT_ozm_tun_native_start_async
        v.exported.push_back("ozm_tun_native_start_async");
#endif
#ifndef OZM_OMIT_ozm_tun_native_start_status
        v.exported.push_back("ozm_tun_native_start_status");
#endif
#ifndef OZM_OMIT_ozm_tun_native_start_forget
        v.exported.push_back("ozm_tun_native_start_forget");
#endif
#ifndef OZM_OMIT_ozm_set_active_outbound
        v.exported.push_back("ozm_set_active_outbound");
#endif
#ifndef OZM_OMIT_ozm_swap_outbound
        v.exported.push_back("ozm_swap_outbound");
#endif
#ifndef OZM_OMIT_ozm_terminate_outbound_sessions
        v.exported.push_back("ozm_terminate_outbound_sessions");
#endif
#ifndef OZM_OMIT_ozm_terminate_all_sessions
        v.exported.push_back("ozm_terminate_all_sessions");
#endif
#ifndef OZM_OMIT_ozm_cored_start
        v.exported.push_back("ozm_cored_start");
#endif
#ifndef OZM_OMIT_ozm_cored_stop
        v.exported.push_back("ozm_cored_stop");
#endif
#ifndef OZM_OMIT_ozm_cored_listening_port
        v.exported.push_back("ozm_cored_listening_port");
#endif
        return v;
    }();
    return info;
}
}

#ifndef OZM_OMIT_ozm_setup
// As in the other forwarding calls here, the pointer goes on unchecked and the int32_t answer
// comes back unchanged, so the rules for null and bad input live in CoreRuntime.
OZM_API int32_t ozm_setup(const char* dataDir)
{
    return CoreRuntime::instance().setup(dataDir);
}
#endif

#ifndef OZM_OMIT_ozm_begin
OZM_API int32_t ozm_begin(const char* configJson)
{
    return CoreRuntime::instance().begin(configJson);
}
#endif

#ifndef OZM_OMIT_ozm_end
OZM_API int32_t ozm_end(void)
{
    const int32_t code = CoreRuntime::instance().end();
    // After the engine is down and its lock released: the call hangs, the core itself does not.
    HangSwitch::holdWhileSet("END_HANG");
    // The result was taken before the hold, so a hung call still reports how the shutdown itself
    // went.
    return code;
}
#endif

#ifndef OZM_OMIT_ozm_state
OZM_API int32_t ozm_state(void)
{
    return CoreRuntime::instance().state();
}
#endif

#ifndef OZM_OMIT_ozm_qu
OZM_API int64_t ozm_qu(void)
{
    return CoreRuntime::instance().uploaded();
}
#endif

#ifndef OZM_OMIT_ozm_qd
OZM_API int64_t ozm_qd(void)
{
    return CoreRuntime::instance().downloaded();
}
#endif

#ifndef OZM_OMIT_ozm_ping
// Answers a plain number in 64 bits; ozm_ping_ex takes the same arguments and answers text.
OZM_API int64_t ozm_ping(const char* outboundJson, uint32_t timeoutMs)
{
    return CoreRuntime::instance().ping(outboundJson, timeoutMs);
}
#endif

#ifndef OZM_OMIT_ozm_ver
OZM_API char* ozm_ver(void)
{
    // With the VER_NULL switch on, the caller gets nullptr in place of a version and its null
    // handling can be tested.
    if (FaultSwitches::isSet("VER_NULL"))
        return nullptr;
    return StringLedger::instance().issue(CoreRuntime::kVersion);
}
#endif

#ifndef OZM_OMIT_ozm_last_error
// The caller gets nullptr when CoreRuntime holds no last error.
OZM_API char* ozm_last_error(void)
{
    return give(CoreRuntime::instance().lastError());
}
#endif

#ifndef OZM_OMIT_ozm_qlog
// Issues a string even when nothing is queued, so an empty log gives "" and not the nullptr of
// ozm_last_error.
OZM_API char* ozm_qlog(void)
{
    return StringLedger::instance().issue(CoreFileLog::instance().drainQueued());
}
#endif

#ifndef OZM_OMIT_ozm_frs
// The way back for strings issued by the calls that return char*. They go through the ledger and
// not to free(), so the counts read by the test hooks stay right.
OZM_API void ozm_frs(char* text)
{
    StringLedger::instance().release(text);
}
#endif

#ifndef OZM_OMIT_ozm_ping_ex
OZM_API char* ozm_ping_ex(const char* outboundJson, uint32_t timeoutMs)
{
    return give(CoreRuntime::instance().pingEx(outboundJson, timeoutMs));
}
#endif

#ifndef OZM_OMIT_ozm_capabilities
OZM_API char* ozm_capabilities(void)
{
    // Passes the compiled export list along, so the report can reflect what this variant really
    // offers.
    return StringLedger::instance().issue(CoreRuntime::instance().capabilities(variantInfo()));
}
#endif

#ifndef OZM_OMIT_ozm_runtime_status
OZM_API char* ozm_runtime_status(void)
{
    return StringLedger::instance().issue(CoreRuntime::instance().runtimeStatus());
}
#endif

#ifndef OZM_OMIT_ozm_set_file_log_enabled
OZM_API int32_t ozm_set_file_log_enabled(int32_t enabled)
{
    return CoreRuntime::instance().setFileLogEnabled(enabled);
}
#endif

#ifndef OZM_OMIT_ozm_tessel_subscribe
OZM_API int32_t ozm_tessel_subscribe(const char* configJson)
{
    return CoreRuntime::instance().tesselSubscribe(configJson);
}
#endif

#ifndef OZM_OMIT_ozm_tessel_status
OZM_API char* ozm_tessel_status(void)
{
    return StringLedger::instance().issue(CoreRuntime::instance().tesselStatus());
}
#endif

#ifndef OZM_OMIT_ozm_tessel_switch
OZM_API int32_t ozm_tessel_switch(void)
{
    return CoreRuntime::instance().tesselSwitch();
}
#endif

#ifndef OZM_OMIT_ozm_tun_native_start
OZM_API int32_t ozm_tun_native_start(const char* bypassJson)
{
    return CoreRuntime::instance().tunStart(bypassJson);
}
#endif

#ifndef OZM_OMIT_ozm_tun_native_stop
OZM_API void ozm_tun_native_stop(void)
{
    CoreRuntime::instance().tunStop();
}
#endif

#ifndef OZM_OMIT_ozm_update_bypass_ips
OZM_API int32_t ozm_update_bypass_ips(const char* bypassJson)
{
    return CoreRuntime::instance().updateBypass(bypassJson);
}
#endif

#ifndef OZM_OMIT_ozm_set_crash_dir
OZM_API int32_t ozm_set_crash_dir(const char* dir)
{
    return CoreRuntime::instance().setCrashDir(dir);
}
#endif

#ifndef OZM_OMIT_ozm_begin_file
OZM_API int32_t ozm_begin_file(const char* path)
{
    return CoreRuntime::instance().beginFile(path);
}
#endif

#ifndef OZM_OMIT_ozm_debug_panic
OZM_API void ozm_debug_panic(void)
{
    // Does not return: panic writes its dump if a crash folder is set, logs the message and aborts
    // the process.
    CrashHandler::instance().panic("debug panic requested through ozm_debug_panic");
}
#endif

#ifndef OZM_OMIT_ozm_debug_segfault
OZM_API void ozm_debug_segfault(void)
{
    // No bad memory access takes place. The signal is raised on purpose after the dump is written,
    // and if the process survives that, it exits with 128 plus the signal number, 139 for a
    // SIGSEGV of 11.
    CrashHandler::instance().fatalSignal(SIGSEGV);
}
#endif

#ifndef OZM_OMIT_ozm_debug_divzero
OZM_API void ozm_debug_divzero(void)
{
    // Raises SIGFPE directly, since a real integer division by zero is undefined in C++ and does
    // not trap on every processor.
    CrashHandler::instance().fatalSignal(SIGFPE);
}
#endif

#ifndef OZM_OMIT_ozm_tun_probe
OZM_API char* ozm_tun_probe(void)
{
    // Asks TunSimulator directly, without passing through CoreRuntime.
    return StringLedger::instance().issue(TunSimulator::instance().probe());
}
#endif

#ifndef OZM_OMIT_ozm_tun_native_start_async
// Answers a 64-bit task id, which the caller then hands to ozm_tun_native_start_status to follow
// the start and to ozm_tun_native_start_forget when it is done with it.
OZM_API int64_t ozm_tun_native_start_async(const char* bypassJson)
{
    return CoreRuntime::instance().tunStartAsync(bypassJson);
}
#endif

#ifndef OZM_OMIT_ozm_tun_native_start_status
OZM_API int32_t ozm_tun_native_start_status(int64_t taskId)
{
    return CoreRuntime::instance().tunStartStatus(taskId);
}
#endif

#ifndef OZM_OMIT_ozm_tun_native_start_forget
OZM_API void ozm_tun_native_start_forget(int64_t taskId)
{
    // Goes straight to TunSimulator, although starting and polling the task pass through
    // CoreRuntime.
    TunSimulator::instance().forget(taskId);
}
#endif

#ifndef OZM_OMIT_ozm_set_active_outbound
OZM_API int32_t ozm_set_active_outbound(const char* tag)
{
    return CoreRuntime::instance().setActiveOutbound(tag);
}
#endif

#ifndef OZM_OMIT_ozm_swap_outbound
OZM_API int32_t ozm_swap_outbound(const char* outboundJson)
{
    return CoreRuntime::instance().swapOutbound(outboundJson);
}
#endif

#ifndef OZM_OMIT_ozm_terminate_outbound_sessions
OZM_API int32_t ozm_terminate_outbound_sessions(const char* tag)
{
    return CoreRuntime::instance().terminateOutboundSessions(tag);
}
#endif

#ifndef OZM_OMIT_ozm_terminate_all_sessions
OZM_API int32_t ozm_terminate_all_sessions(void)
{
    return CoreRuntime::instance().terminateAllSessions();
}
#endif

#ifndef OZM_OMIT_ozm_cored_start
// The uint16_t parameter limits the port to 0 to 65535 before CoreRuntime sees it.
OZM_API int32_t ozm_cored_start(uint16_t port)
{
    return CoreRuntime::instance().coredStart(port);
}
#endif

#ifndef OZM_OMIT_ozm_cored_stop
OZM_API int32_t ozm_cored_stop(void)
{
    // Stopping goes straight to the daemon, while starting passes through CoreRuntime, so logic
    // added to coredStart has no counterpart on this path.
    return CoredDaemon::instance().stop();
}
#endif

#ifndef OZM_OMIT_ozm_cored_listening_port
OZM_API int32_t ozm_cored_listening_port(void)
{
    const int port = CoredDaemon::instance().listeningPort();
    // The switch applies only while the daemon has no port, as m_port starts at -1. With
    // CORED_PORT_PRESTART set to 0 the call answers 0 before a start, and a real port is never
    // replaced.
    if (port < 0 && FaultSwitches::isSet("CORED_PORT_PRESTART"))
        return static_cast<int32_t>(FaultSwitches::number("CORED_PORT_PRESTART", -1));
    return port;
}
#endif

// Test-only hooks; the names cannot collide with the core's own table.
OZM_API int64_t vabrix_standin_outstanding_strings(void)
{
    // Lets a test compare the count before and after a run to find strings that were not given
    // back. Like the other hooks here it has no omit guard and is not in the variant's export
    // list, so every variant has it.
    return StringLedger::instance().outstanding();
}

OZM_API int64_t vabrix_standin_issued_strings(void)
{
    return StringLedger::instance().issued();
}

OZM_API int64_t vabrix_standin_bad_releases(void)
{
    // Lets a test see from the ledger's own count whether the client handed ozm_frs something it
    // should not have.
    return StringLedger::instance().badReleases();
}

// name: a switch with or without the "OZM_STANDIN_" prefix; value: null drops the override (the
// environment applies again), "" switches it off, anything else sets it.
OZM_API void vabrix_standin_set_fault(const char* name, const char* value)
{
    // A null name is ignored, because building a std::string from it would be undefined.
    if (name)
        FaultSwitches::setOverride(name, value);
}

// Removes only what vabrix_standin_set_fault stored; switches from the environment or the switch
// file apply again afterwards. A call held in ozm_end is let go only if END_HANG is not set there
// too.
OZM_API void vabrix_standin_clear_faults(void)
{
    FaultSwitches::clearOverrides();
}
