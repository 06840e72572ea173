#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class ProxyEngine;

// What one build of the library exports, so the self-description can say so.
struct VariantInfo {
    std::string name;
    std::vector<std::string> exported;
    bool exports(const std::string& symbol) const;
};

// The process-wide core behind the C interface: data folder, engine lifecycle, last error and the
// runtime status the client reads, and the dispatch of every call to the part that serves it.
class CoreRuntime {
public:
    static CoreRuntime& instance();
    static constexpr const char* kVersion = "2.10.1-standin";
    static constexpr int kContractVersion = 3;

    int setup(const char* dataDir);
    int begin(const char* documentText);
    int beginFile(const char* path);
    int end();
    int state() const;
    std::int64_t uploaded() const;
    std::int64_t downloaded() const;

    std::int64_t ping(const char* outboundJson, std::uint32_t timeoutMs);
    std::optional<std::string> pingEx(const char* outboundJson, std::uint32_t timeoutMs);

    std::optional<std::string> lastError() const;
    void setLastError(const std::string& text);

    std::string capabilities(const VariantInfo& variant) const;
    std::string runtimeStatus() const;

    int setFileLogEnabled(int enabled);
    int tesselSubscribe(const char* configJson);
    std::string tesselStatus() const;
    int tesselSwitch();

    int setActiveOutbound(const char* tag);
    int swapOutbound(const char* outboundJson);
    int terminateOutboundSessions(const char* tag);
    int terminateAllSessions();

    int tunStart(const char* bypassJson);
    void tunStop();
    int updateBypass(const char* bypassJson);
    std::int64_t tunStartAsync(const char* bypassJson);
    int tunStartStatus(std::int64_t taskId);

    int setCrashDir(const char* dir);
    int coredStart(std::uint16_t port);

private:
    CoreRuntime() = default;
    int fail(int code, const std::string& message, const std::string& errorClass, const std::string& stage);
    void stopEngineLocked();
    std::shared_ptr<ProxyEngine> currentEngine() const;
    nlohmann::json geoBlock() const;

    mutable std::mutex m_controlMutex; // begin/end/setup, one at a time
    mutable std::mutex m_statusMutex;  // last error, status fields
    std::string m_dataDir;
    std::shared_ptr<ProxyEngine> m_engine;
    std::atomic<bool> m_running{false};
    std::string m_lastError;
    std::string m_lastErrorClass;
    std::string m_lastErrorMessage;
    nlohmann::json m_snapshot = nlohmann::json::object();
    std::int64_t m_startedAtMs = 0;
    std::string m_tesselConfig;
    std::int64_t m_tesselAtMs = 0;
};
