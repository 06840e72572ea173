#include "CoreRuntime.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "CoreConfig.h"
#include "CoreFileLog.h"
#include "CoredDaemon.h"
#include "CrashHandler.h"
#include "FaultSwitches.h"
#include "IoThread.h"
#include "LatencyProbe.h"
#include "ProxyEngine.h"
#include "TrafficCounters.h"
#include "TunSimulator.h"

namespace {
// Tags that the fault switches can give a special answer. Without its switch, a sentinel is
// handled like any other tag.
constexpr const char* kSwapSentinel = "__ozm_self_test_unloaded_tag_sentinel__do_not_use__v291";
constexpr const char* kTerminateSentinel = "__ozm_self_test_session_term_sentinel_v292";

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The test switch CONFIG_COPY: what the core was handed, kept where a test of the whole client reads it.
void keepCopy(const std::string& suffix, const std::string& text)
{
    // The suffix keeps several kinds of copy apart under one configured path; a switch that is
    // unset or empty turns copying off.
    const std::optional<std::string> path = FaultSwitches::value("CONFIG_COPY");
    if (!path || path->empty())
        return;
    std::ofstream out(*path + suffix, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sleeps on the calling thread. Where the caller already holds the control mutex, as begin() and
// end() do, other control calls wait as well.
void pause(const char* name)
{
    if (const auto delay = FaultSwitches::number(name, 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

std::vector<std::string> readLines(const std::filesystem::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Trailing carriage returns and spaces are cut, so files with Windows line ends give the
        // same entries. A line left empty by this is not counted.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}
}

bool VariantInfo::exports(const std::string& symbol) const
{
    return std::find(exported.begin(), exported.end(), symbol) != exported.end();
}

CoreRuntime& CoreRuntime::instance()
{
    // Never deleted, so calls arriving during process exit still find a valid object.
    static CoreRuntime* runtime = new CoreRuntime;
    return *runtime;
}

// Records a failure for both channels, lastError() and the status document, and returns the code
// so that callers can report and leave in one statement. The running flag is not touched.
int CoreRuntime::fail(int code, const std::string& message, const std::string& errorClass, const std::string& stage)
{
    {
        // The lock ends with this block, before the log takes its own mutex.
        std::lock_guard lock(m_statusMutex);
        m_lastError = message;
        m_lastErrorClass = errorClass;
        m_lastErrorMessage = message;
        m_snapshot = {{"stage", stage}, {"detail", message}};
    }
    CoreFileLog::instance().write("error", message);
    return code;
}

// Changes only the text behind lastError(). The error class and message in the status document
// stay as the last fail() or successful begin() left them.
void CoreRuntime::setLastError(const std::string& text)
{
    std::lock_guard lock(m_statusMutex);
    m_lastError = text;
}

std::optional<std::string> CoreRuntime::lastError() const
{
    // A forced text wins over the recorded one, even when nothing has failed.
    if (auto forced = FaultSwitches::value("LAST_ERROR"))
        return forced;
    std::lock_guard lock(m_statusMutex);
    if (m_lastError.empty())
        return std::nullopt;
    return m_lastError;
}

// Hands out shared ownership, so a caller can go on using the engine object while another thread
// ends it. Null means not running, and callers must check for it.
std::shared_ptr<ProxyEngine> CoreRuntime::currentEngine() const
{
    std::lock_guard lock(m_statusMutex);
    return m_running ? m_engine : nullptr;
}

int CoreRuntime::setup(const char* dataDir)
{
    std::lock_guard control(m_controlMutex);
    if (FaultSwitches::isSet("SETUP_FAIL"))
        return fail(static_cast<int>(FaultSwitches::number("SETUP_FAIL", 1)), "runtime init failed (injected)", "fatal_config", "setup");
    if (!dataDir || !*dataDir)
        return fail(-1, "setup: empty data directory", "fatal_config", "setup");
    std::error_code ec;
    // Creating the "logs" subfolder also creates the data folder and any missing parents.
    std::filesystem::create_directories(std::filesystem::path(dataDir) / "logs", ec);
    if (ec || !std::filesystem::is_directory(dataDir))
        return fail(-1, std::string("setup: cannot prepare data directory ") + dataDir + ": " + ec.message(), "fatal_config", "setup");
    {
        // Status readers take the folder under this mutex without holding the control mutex, so
        // holding the latter alone would not protect the write.
        std::lock_guard lock(m_statusMutex);
        m_dataDir = dataDir;
    }
    CoreFileLog::instance().setDataDir(m_dataDir);
    CoreFileLog::instance().write("info", "runtime ready, data directory " + m_dataDir);
    return 0;
}

// Answers 0 when the engine runs, 1 without a prior setup, 2 for a refused document and 3 when the
// engine cannot start. Injected failures bring a code of their own.
int CoreRuntime::begin(const char* documentText)
{
    std::lock_guard control(m_controlMutex);
    pause("BEGIN_DELAY_MS");
    if (m_dataDir.empty())
        return fail(1, "runtime not initialised: call ozm_setup first", "fatal_config", "init");
    if (auto injected = FaultSwitches::value("BEGIN_FAIL")) {
        // The switch holds a code and an optional message: "12:port busy" gives 12 and "port
        // busy", while "12" gives 12 and the standard message. If no number can be read, the code
        // stays 7.
        const auto colon = injected->find(':');
        int code = 7;
        try {
            code = std::stoi(injected->substr(0, colon));
        } catch (...) {
        }
        const std::string message = colon == std::string::npos ? "engine start failed (injected)" : injected->substr(colon + 1);
        return fail(code, message, FaultSwitches::value("BEGIN_FAIL_CLASS").value_or("fatal_config"), "config");
    }
    // The copy is made before parsing, so a test can also read a document that is then refused.
    if (auto copy = FaultSwitches::value("CONFIG_COPY")) {
        // What the client asked the core to run, for a test to read; written whole, then moved in place.
        const std::string temporary = *copy + ".part";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << (documentText ? documentText : "");
        }
        std::error_code ec;
        std::filesystem::rename(temporary, *copy, ec);
    }
    std::string error;
    // A null text is parsed as an empty one, which is not valid JSON and so ends in code 2.
    auto config = CoreConfig::parse(documentText ? documentText : "", &error);
    if (!config)
        return fail(2, error, "fatal_config", "config");
    // The pointer cannot be null here, because a null document was refused above.
    keepCopy("", documentText);

    // The old engine is stopped only once the new document has parsed, so a bad document leaves it
    // running. It has to go before the new one starts, since both may want the same ports; if that
    // start then fails, no engine is left.
    if (m_running)
        stopEngineLocked();
    // Zeroed between the two engines, so the totals count from this start. They stay readable
    // after a stop.
    TrafficCounters::instance().reset();
    auto engine = std::make_shared<ProxyEngine>(std::move(*config));
    if (!FaultSwitches::isSet("NO_LISTEN")) {
        // An empty text means success. Capturing by reference works because runSync returns only
        // when the task is done.
        error = IoThread::instance().runSync([&] { return engine->start(); });
        if (!error.empty())
            return fail(3, error, "fatal_config", "inbound");
    }
    {
        // The engine, the flag, the cleared errors and the start time change under one lock, so a
        // status document never mixes the old run with the new.
        std::lock_guard lock(m_statusMutex);
        m_engine = engine;
        m_running = true;
        m_lastError.clear();
        m_lastErrorClass.clear();
        m_lastErrorMessage.clear();
        m_snapshot = {{"stage", "running"}, {"detail", "engine started"}};
        m_startedAtMs = nowMs();
    }
    CoreFileLog::instance().write("info", "engine started");
    return 0;
}

// Reads the whole file and passes it to begin(). It takes no lock of its own, so a slow read does
// not hold up other control calls.
int CoreRuntime::beginFile(const char* path)
{
    if (!path || !*path)
        return fail(2, "begin_file: empty path", "fatal_config", "config");
    pause("BEGIN_FILE_DELAY_MS");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(2, std::string("begin_file: cannot read ") + path, "fatal_config", "config");
    std::ostringstream text;
    text << in.rdbuf();
    // The temporary string lives until begin() returns, which keeps the pointer valid for the
    // whole call.
    return begin(text.str().c_str());
}

// The caller must hold the control mutex. Calling this without an engine is allowed; the TUN
// simulator is stopped either way.
void CoreRuntime::stopEngineLocked()
{
    // The status mutex is not held while the engine stops, so status queries are not blocked by a
    // slow stop.
    if (auto engine = currentEngine())
        IoThread::instance().runSync([engine] { engine->stop(); });
    TunSimulator::instance().stop();
    std::lock_guard lock(m_statusMutex);
    m_engine.reset();
    m_running = false;
    m_snapshot = {{"stage", "stopped"}, {"detail", "engine stopped"}};
}

int CoreRuntime::end()
{
    std::lock_guard control(m_controlMutex);
    pause("END_DELAY_MS");
    if (auto injected = FaultSwitches::value("END_FAIL")) {
        // The engine keeps running: a stop that did not happen.
        const auto colon = injected->find(':');
        // Same form as the begin switch: "4:busy" gives 4 and "busy", and an unreadable number
        // leaves 9.
        int code = 9;
        try {
            code = std::stoi(injected->substr(0, colon));
        } catch (...) {
        }
        setLastError(colon == std::string::npos ? "engine stop failed (injected)" : injected->substr(colon + 1));
        return code;
    }
    // Has to be read before the stop clears the flag. Ending an idle core is still a success, only
    // without the log line.
    const bool wasRunning = m_running;
    stopEngineLocked();
    if (wasRunning)
        CoreFileLog::instance().write("info", "engine stopped");
    return 0;
}

int CoreRuntime::state() const
{
    // There are just two answers here, so a forced crash reads as 0 like a stop; runtimeStatus()
    // tells them apart. Other switch values fall through to the real flag.
    if (auto forced = FaultSwitches::value("STATE")) {
        if (*forced == "crashed" || *forced == "stopped")
            return 0;
        if (*forced == "running")
            return 1;
    }
    return m_running ? 1 : 0;
}

std::int64_t CoreRuntime::uploaded() const
{
    return TrafficCounters::instance().totals().upload;
}

std::int64_t CoreRuntime::downloaded() const
{
    return TrafficCounters::instance().totals().download;
}

// Answers the cold time in milliseconds, or -1 with the reason left in lastError(). No running
// engine is required.
std::int64_t CoreRuntime::ping(const char* outboundJson, std::uint32_t timeoutMs)
{
    pause("PING_DELAY_MS");
    if (FaultSwitches::isSet("PING_FAIL")) {
        setLastError("ping failed (injected)");
        return -1;
    }
    const auto outcome = LatencyProbe::probe(outboundJson ? outboundJson : "", timeoutMs, false);
    if (!outcome.ok) {
        setLastError(outcome.error);
        return -1;
    }
    return outcome.coldMs;
}

std::optional<std::string> CoreRuntime::pingEx(const char* outboundJson, std::uint32_t timeoutMs)
{
    pause("PING_DELAY_MS");
    // The mode is looked at before the failure switch, so "null" and "garbage" win when both are
    // set. The remaining modes only alter a successful reply.
    const auto mode = FaultSwitches::value("PING_EX").value_or("");
    if (mode == "null")
        return std::nullopt;
    if (mode == "garbage")
        return std::string("{not json");
    if (FaultSwitches::isSet("PING_FAIL")) {
        setLastError("ping failed (injected)");
        return nlohmann::json{{"ok", false}, {"error", "ping failed (injected)"}}.dump();
    }
    const auto outcome = LatencyProbe::probe(outboundJson ? outboundJson : "", timeoutMs, true);
    // A failed probe still gives a JSON reply with ok false, besides the text in lastError(). Only
    // the "null" mode returns nothing.
    if (!outcome.ok) {
        setLastError(outcome.error);
        return nlohmann::json{{"ok", false}, {"error", outcome.error}, {"target", outcome.target}}.dump();
    }
    // "notok" turns ok to false but keeps the measured times. The warm time is null when the probe
    // has none.
    nlohmann::json reply = {{"ok", mode != "notok"}, {"returned_ms", outcome.coldMs}, {"cold_ms", outcome.coldMs},
        {"warm_ms", outcome.warmMs ? nlohmann::json(*outcome.warmMs) : nlohmann::json()}, {"target", outcome.target},
        {"target_label", "tcp-connect"}, {"used_fallback_target", false}, {"used_cold_fallback", false}};
    // These two modes spoil a single field: a cold time of 42 is sent as the text "42", or as -5,
    // while cold_ms stays right.
    if (mode == "text")
        reply["returned_ms"] = std::to_string(outcome.coldMs);
    if (mode == "negative")
        reply["returned_ms"] = -5;
    return reply.dump();
}

nlohmann::json CoreRuntime::geoBlock() const
{
    std::string dir;
    {
        // The folder is copied so that the files below are read without holding the lock.
        std::lock_guard control(m_statusMutex);
        dir = m_dataDir;
    }
    nlohmann::json ip = {{"loaded", false}, {"country_count", 0}};
    nlohmann::json site = {{"loaded", false}, {"category_count", 0}, {"available_categories", nlohmann::json::array()}};
    if (!dir.empty()) {
        // The stand-in's geo databases are text: one country code (rd.bin) or one category (rs.bin) a line.
        const auto rd = std::filesystem::path(dir) / "rd.bin";
        const auto rs = std::filesystem::path(dir) / "rs.bin";
        std::error_code ec;
        // A missing file keeps the "not loaded" values. A file that exists but is empty counts as
        // loaded with 0 entries, and repeated lines are each counted.
        if (std::filesystem::is_regular_file(rd, ec))
            ip = {{"loaded", true}, {"country_count", readLines(rd).size()}};
        if (std::filesystem::is_regular_file(rs, ec)) {
            const auto categories = readLines(rs);
            site = {{"loaded", true}, {"category_count", categories.size()}, {"available_categories", categories}};
        }
    }
    return {{"ip", ip}, {"site", site}};
}

std::string CoreRuntime::capabilities(const VariantInfo& variant) const
{
    if (auto raw = FaultSwitches::value("CAPS_JSON"))
        return *raw;
    const int port = CoredDaemon::instance().listeningPort();
    // All three exports are needed. With one of them absent, the daemon is reported as not running
    // and its port as -1, whatever the daemon itself says.
    const bool embedded = variant.exports("ozm_cored_start") && variant.exports("ozm_cored_stop")
        && variant.exports("ozm_cored_listening_port");
    // The contract switch moves only contract_version; the minimum client version stays at the
    // built-in constant, so a test can drive the two apart.
    nlohmann::json caps = {
        {"contract_version", FaultSwitches::number("CONTRACT_VERSION", kContractVersion)},
        {"minimum_client_contract_version", kContractVersion},
        {"core_version", kVersion},
        {"variant", variant.name},
        {"exports", variant.exported},
        {"protocols", {"vmess", "vless", "trojan", "shadowsocks", "hysteria2", "wireguard", "tuic", "anytls", "lurmond", "vesprin"}},
        {"passthrough", true},
        {"tun", {{"native", variant.exports("ozm_tun_native_start")}, {"simulated", true}}},
        {"cored", {{"embedded_supported", embedded}, {"running", embedded && port > 0}, {"listening_port", embedded ? port : -1}}},
        {"geo", geoBlock()},
    };
    return caps.dump();
}

std::string CoreRuntime::runtimeStatus() const
{
    if (auto raw = FaultSwitches::value("RUNTIME_JSON"))
        return *raw;
    nlohmann::json status = {{"contract_version", FaultSwitches::number("CONTRACT_VERSION", kContractVersion)},
        {"minimum_client_contract_version", kContractVersion}, {"core_version", kVersion}};
    // A crash exists only as a switch value. It overrides the reported state and errors below but
    // leaves the real engine running.
    const bool crashed = FaultSwitches::value("STATE") == std::optional<std::string>("crashed");
    {
        std::lock_guard lock(m_statusMutex);
        status["engine_state"] = crashed ? "crashed" : (m_running ? "running" : "stopped");
        status["running"] = !crashed && m_running.load();
        std::string errorClass = m_lastErrorClass;
        std::string errorMessage = m_lastErrorMessage;
        if (crashed) {
            errorClass = FaultSwitches::value("CRASH_CLASS").value_or("");
            errorMessage = FaultSwitches::value("CRASH_MESSAGE").value_or("");
        }
        // An empty text is sent as null, so a client can tell "no error" by type.
        status["last_error_class"] = errorClass.empty() ? nlohmann::json() : nlohmann::json(errorClass);
        status["last_error_message"] = errorMessage.empty() ? nlohmann::json() : nlohmann::json(errorMessage);
        status["last_startup_snapshot"] = m_snapshot;
        status["uptime_ms"] = m_running ? nowMs() - m_startedAtMs : 0;
        status["data_dir"] = m_dataDir;
    }
    // currentEngine() locks the status mutex itself, so it is called after the block above has
    // released it.
    auto engine = currentEngine();
    if (engine) {
        // The three figures are gathered in one task on the I/O thread, so they describe the same
        // moment.
        auto [inbounds, sessions, active] = IoThread::instance().runSync([engine] {
            return std::make_tuple(engine->inboundStatus(), engine->sessionCount(), engine->activeTag());
        });
        status["inbounds"] = inbounds;
        status["sessions"] = sessions;
        status["active_outbound"] = active;
    } else {
        status["inbounds"] = nlohmann::json::array();
        status["sessions"] = 0;
        status["active_outbound"] = nullptr;
    }
    const auto totals = TrafficCounters::instance().totals();
    status["upload_bytes"] = totals.upload;
    status["download_bytes"] = totals.download;
    status["file_log"] = {{"enabled", CoreFileLog::instance().enabled()}, {"path", CoreFileLog::instance().filePath()}};
    status["tun"] = TunSimulator::instance().status();
    status["cored_port"] = CoredDaemon::instance().listeningPort();
    return status.dump();
}

int CoreRuntime::setFileLogEnabled(int enabled)
{
    if (FaultSwitches::isSet("FILELOG_FAIL")) {
        setLastError("file log switch failed (injected)");
        return static_cast<int>(FaultSwitches::number("FILELOG_FAIL", -1));
    }
    std::string error;
    const int code = CoreFileLog::instance().setEnabled(enabled != 0, &error);
    // The line about disabling is written once the file is closed, so it reaches only the memory
    // queue, while the one about enabling also lands in the file.
    if (code != 0)
        setLastError(error);
    else
        CoreFileLog::instance().write("info", enabled ? "file log enabled" : "file log disabled");
    return code;
}

int CoreRuntime::tesselSubscribe(const char* configJson)
{
    if (FaultSwitches::isSet("TESSEL_FAIL")) {
        setLastError("tessel subscribe failed (injected)");
        return static_cast<int>(FaultSwitches::number("TESSEL_FAIL", -1));
    }
    // A null configuration is parsed as an empty text and refused, so the pointer can be used
    // freely below.
    const nlohmann::json config = nlohmann::json::parse(configJson ? configJson : "", nullptr, false);
    if (config.is_discarded()) {
        setLastError("tessel: configuration is not valid JSON");
        return -1;
    }
    keepCopy(".tessel", configJson);
    std::lock_guard lock(m_statusMutex);
    // A new subscription replaces the earlier one. A refused text leaves it in place.
    m_tesselConfig = configJson;
    m_tesselAtMs = nowMs();
    return 0;
}

std::string CoreRuntime::tesselStatus() const
{
    std::lock_guard lock(m_statusMutex);
    return nlohmann::json{{"subscribed", !m_tesselConfig.empty()}, {"config_bytes", m_tesselConfig.size()},
        {"subscribed_at_ms", m_tesselAtMs}}
        .dump();
}

// Succeeds exactly when a configuration has been stored. It changes nothing, and its -1 comes
// without an error text.
int CoreRuntime::tesselSwitch()
{
    std::lock_guard lock(m_statusMutex);
    return m_tesselConfig.empty() ? -1 : 0;
}

int CoreRuntime::setActiveOutbound(const char* tag)
{
    if (!tag) {
        setLastError("set_active_outbound: null tag");
        return -1;
    }
    const std::string name = tag;
    // Answered before the engine is looked at, so the forced acceptance also works on a stopped
    // core.
    if (name == kSwapSentinel && FaultSwitches::value("SWAP_SELFTEST") == std::optional<std::string>("accept"))
        return 0;
    auto engine = currentEngine();
    if (!engine) {
        setLastError("set_active_outbound: OutboundManager not ready (engine not running); outbound \"" + name + "\" not found");
        return -1;
    }
    // Lookup and activation form one I/O task, so no swap can come between them. An unknown tag
    // leaves the active outbound as it was.
    const bool known = IoThread::instance().runSync([&] {
        if (!engine->hasOutbound(name))
            return false;
        engine->setActive(name);
        return true;
    });
    if (!known) {
        setLastError("set_active_outbound: outbound \"" + name + "\" not found in OutboundManager");
        return -1;
    }
    CoreFileLog::instance().write("info", "active outbound is now " + name);
    return 0;
}

// Answers -1 for an unusable entry and -2 without an engine. The entry is checked first, so a bad
// one gives -1 even on a stopped core.
int CoreRuntime::swapOutbound(const char* outboundJson)
{
    if (FaultSwitches::isSet("SWAP_FAIL")) {
        setLastError("swap_outbound failed (injected)");
        return static_cast<int>(FaultSwitches::number("SWAP_FAIL", -3));
    }
    const nlohmann::json entry = nlohmann::json::parse(outboundJson ? outboundJson : "", nullptr, false);
    if (entry.is_discarded()) {
        setLastError("swap_outbound: outbound entry is not valid JSON");
        return -1;
    }
    std::string error;
    auto item = CoreConfig::parseOutbound(entry, &error);
    if (!item) {
        setLastError("swap_outbound: " + error);
        return -1;
    }
    auto engine = currentEngine();
    if (!engine) {
        setLastError("swap_outbound: engine not running");
        return -2;
    }
    // Copied because the item is moved into the engine before the log line needs its tag.
    const std::string tag = item->tag;
    IoThread::instance().runSync([&] { engine->swapOutbound(std::move(*item)); });
    CoreFileLog::instance().write("info", "outbound " + tag + " registered");
    return 0;
}

int CoreRuntime::terminateOutboundSessions(const char* tag)
{
    // A null tag is treated as an empty one and passed to the engine like any other.
    const std::string name = tag ? tag : "";
    if (name == kTerminateSentinel && FaultSwitches::isSet("TERMINATE_SENTINEL"))
        return static_cast<int>(FaultSwitches::number("TERMINATE_SENTINEL", 0));
    auto engine = currentEngine();
    if (!engine) {
        setLastError("terminate_outbound_sessions: engine not running");
        return -1;
    }
    // The engine's own answer is passed on unchanged; -1 from this method's check means that none
    // was running.
    return IoThread::instance().runSync([&] { return engine->terminateSessions(name); });
}

int CoreRuntime::terminateAllSessions()
{
    auto engine = currentEngine();
    if (!engine) {
        setLastError("terminate_all_sessions: engine not running");
        return -1;
    }
    return IoThread::instance().runSync([&] { return engine->terminateAll(); });
}

// Needs neither a running engine nor the control mutex. Stopping or replacing the engine also
// stops the simulator.
int CoreRuntime::tunStart(const char* bypassJson)
{
    std::string error;
    const int code = TunSimulator::instance().start(bypassJson, &error);
    if (code != 0)
        setLastError(error);
    return code;
}

void CoreRuntime::tunStop()
{
    TunSimulator::instance().stop();
}

int CoreRuntime::updateBypass(const char* bypassJson)
{
    std::string error;
    const int code = TunSimulator::instance().updateBypass(bypassJson, &error);
    if (code != 0)
        setLastError(error);
    return code;
}

std::int64_t CoreRuntime::tunStartAsync(const char* bypassJson)
{
    std::string error;
    const auto id = TunSimulator::instance().startAsync(bypassJson, &error);
    // Task ids are positive, so 0 and below mean that the start was not accepted.
    if (id <= 0)
        setLastError(error);
    return id;
}

int CoreRuntime::tunStartStatus(std::int64_t taskId)
{
    std::string error;
    const int status = TunSimulator::instance().startStatus(taskId, &error);
    // Only -1 counts as a failure to record; other values go to the caller without touching
    // lastError().
    if (status == -1)
        setLastError(error);
    return status;
}

int CoreRuntime::setCrashDir(const char* dir)
{
    std::string error;
    const int code = CrashHandler::instance().setDir(dir, &error);
    if (code != 0)
        setLastError(error);
    return code;
}

int CoreRuntime::coredStart(std::uint16_t port)
{
    std::string error;
    const int bound = CoredDaemon::instance().start(port, &error);
    // A negative result is the failure. Anything else is returned as the daemon gave it, and an
    // earlier error text stays.
    if (bound < 0)
        setLastError(error);
    return bound;
}
