/*
 * Checks bypass lists, applies the fault switches and then changes a small device state guarded by
 * one mutex. start() brings the device up before it returns, while startAsync() only files a task
 * with a ready time. No thread runs that task: polling startStatus() is what completes it and
 * turns the device on. stop() clears the device state but leaves tasks alone, so a caller drops
 * those through forget().
 */
#include "TunSimulator.h"

#include <thread>

#include <asio/ip/address.hpp>

#include "CoreFileLog.h"
#include "FaultSwitches.h"

namespace {
// "code" or "code:message" from a failure switch.
int injectedFailure(const std::string& name, std::string* error, const std::string& defaultMessage)
{
    const auto text = FaultSwitches::value(name);
    if (!text)
        return 0;
    // "5:device busy" gives code 5 and the message "device busy"; "5" alone gives code 5 and the
    // default message.
    const auto colon = text->find(':');
    // Stays -4 when the text does not begin with a number.
    int code = -4;
    try {
        code = std::stoi(text->substr(0, colon));
    } catch (...) {
    }
    if (error)
        *error = colon == std::string::npos ? defaultMessage : text->substr(colon + 1);
    // Callers take zero as "no failure", so an injected 0 becomes -4 to still count as one.
    return code == 0 ? -4 : code;
}
}

TunSimulator& TunSimulator::instance()
{
    static TunSimulator* tun = new TunSimulator;
    return *tun;
}

int TunSimulator::parseBypass(const char* bypassJson, std::vector<std::string>& out, std::string* error)
{
    // The last argument turns parse exceptions off, so bad input comes back as a discarded value.
    // A null pointer is parsed as empty text, which is not valid JSON, and ends in -1.
    const nlohmann::json list = nlohmann::json::parse(bypassJson ? bypassJson : "", nullptr, false);
    if (list.is_discarded() || !list.is_array()) {
        if (error)
            *error = "tun: bypass list is not a JSON array";
        return -1;
    }
    for (const auto& item : list) {
        if (!item.is_string()) {
            if (error)
                *error = "tun: bypass list holds a non-text entry";
            return -1;
        }
        asio::error_code ec;
        asio::ip::make_address(item.get<std::string>(), ec);
        if (ec) {
            if (error)
                *error = "tun: cannot parse bypass IP \"" + item.get<std::string>() + "\"";
            return -3;
        }
        // Entries are added as they pass, so after a failure out may hold the earlier ones;
        // callers pass a local list and drop it.
        out.push_back(item.get<std::string>());
    }
    return 0;
}

int TunSimulator::start(const char* bypassJson, std::string* error)
{
    std::vector<std::string> bypass;
    if (int code = parseBypass(bypassJson, bypass, error))
        return code;
    // The wait comes before the lock is taken, so status() or stop() on another thread is not held
    // up by it.
    if (const auto delay = FaultSwitches::number("TUN_DELAY_MS", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (int code = injectedFailure("TUN_START_FAIL", error, "wintun: adapter creation failed (simulated)"))
        return code;
    std::lock_guard lock(m_mutex);
    m_active = true;
    m_bypass = bypass;
    CoreFileLog::instance().write("info", "tun: simulated device up with " + std::to_string(bypass.size()) + " bypass IPs");
    return 0;
}

void TunSimulator::stop()
{
    std::lock_guard lock(m_mutex);
    if (m_active)
        CoreFileLog::instance().write("info", "tun: simulated device down");
    m_active = false;
    m_bypass.clear();
}

int TunSimulator::updateBypass(const char* bypassJson, std::string* error)
{
    std::vector<std::string> bypass;
    if (int code = parseBypass(bypassJson, bypass, error))
        return code;
    if (auto forced = FaultSwitches::value("BYPASS_RESULT")) {
        const int code = static_cast<int>(FaultSwitches::number("BYPASS_RESULT", -4));
        // A forced result of 0 injects nothing and falls through to the normal update; other codes
        // win even over the check for an active device.
        if (code != 0) {
            if (error)
                *error = "tun: bypass update failed (injected " + std::to_string(code) + ")";
            return code;
        }
    }
    std::lock_guard lock(m_mutex);
    if (!m_active) {
        if (error)
            *error = "tun: not initialised";
        return -2;
    }
    // The new list replaces the old one; nothing is merged.
    m_bypass = bypass;
    return 0;
}

std::string TunSimulator::probe() const
{
    const auto mode = FaultSwitches::value("TUN_PROBE");
    if (!mode)
        return nlohmann::json{{"can_start", true}, {"errors", nlohmann::json::array()}}.dump();
    if (*mode == "deny")
        return nlohmann::json{{"can_start", false}}.dump();
    // "deny:a;b" yields the errors "a" and "b". The <= in the loop lets "deny:" alone yield one
    // empty error and "a;" end with an empty one.
    if (mode->rfind("deny:", 0) == 0) {
        nlohmann::json errors = nlohmann::json::array();
        std::string rest = mode->substr(5);
        std::size_t pos = 0;
        while (pos <= rest.size()) {
            const auto next = rest.find(';', pos);
            errors.push_back(rest.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
            if (next == std::string::npos)
                break;
            pos = next + 1;
        }
        return nlohmann::json{{"can_start", false}, {"errors", errors}}.dump();
    }
    return *mode; // any other text is handed out raw, for the client's parse-error path
}

std::int64_t TunSimulator::startAsync(const char* bypassJson, std::string* error)
{
    std::vector<std::string> bypass;
    // Validation codes are negative and task ids start at 1, so both can share one return value; 0
    // is left for a refused start.
    if (int code = parseBypass(bypassJson, bypass, error))
        return code;
    if (FaultSwitches::value("TUN_ASYNC") == std::optional<std::string>("refuse")) {
        if (error)
            *error = "tun: async start refused (injected)";
        return 0;
    }
    std::lock_guard lock(m_mutex);
    Task task;
    task.readyAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(FaultSwitches::number("TUN_ASYNC_MS", 300));
    task.bypass = std::move(bypass);
    const auto id = m_nextTask++;
    m_tasks[id] = std::move(task);
    return id;
}

int TunSimulator::startStatus(std::int64_t taskId, std::string* error)
{
    std::lock_guard lock(m_mutex);
    auto it = m_tasks.find(taskId);
    if (it == m_tasks.end())
        return -2;
    Task& task = it->second;
    // A finished task repeats its result on later polls without touching the device or the error
    // text again.
    if (task.outcome != 0)
        return task.outcome;
    // The mode is read at each poll, not at the start, so changing the switch while a task is
    // pending changes how it ends.
    const auto mode = FaultSwitches::value("TUN_ASYNC").value_or("ok");
    if (mode == "never" || std::chrono::steady_clock::now() < task.readyAt)
        return 0;
    if (mode == "fail") {
        task.outcome = -1;
        if (error)
            *error = FaultSwitches::value("TUN_ASYNC_ERROR").value_or("wintun: adapter creation failed (simulated)");
        return -1;
    }
    // The device goes up here, with the list that was checked when the task was filed.
    task.outcome = 1;
    m_active = true;
    m_bypass = task.bypass;
    return 1;
}

void TunSimulator::forget(std::int64_t taskId)
{
    std::lock_guard lock(m_mutex);
    // A task forgotten while pending can no longer bring the device up; forgetting a finished one
    // leaves the device as it is.
    m_tasks.erase(taskId);
}

nlohmann::json TunSimulator::status() const
{
    std::lock_guard lock(m_mutex);
    // Finished tasks stay in the map until forget(), so they are counted here too.
    return {{"active", m_active}, {"simulated", true}, {"bypass_ips", m_bypass}, {"pending_tasks", m_tasks.size()}};
}
