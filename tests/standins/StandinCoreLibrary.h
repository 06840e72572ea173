#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// One stand-in core variant opened straight with dlopen, with the C table bound by hand the way the
// client binds it, plus the stand-in's own test hooks.
class StandinCoreLibrary {
public:
    explicit StandinCoreLibrary(const std::string& path);

    bool loaded() const { return m_handle != nullptr; }
    bool has(const char* symbol) const { return symbol && this->symbol(symbol) != nullptr; }
    void* symbol(const char* name) const;
    template <typename F>
    F fn(const char* name) const
    {
        return reinterpret_cast<F>(symbol(name));
    }

    // Copies a text result and hands it back through ozm_frs; none for a null pointer.
    std::optional<std::string> take(char* text) const;
    std::optional<nlohmann::json> takeJson(char* text) const;

    std::optional<nlohmann::json> runtimeStatus() const { return takeJson(fn<char* (*)()>("ozm_runtime_status")()); }
    std::optional<std::string> lastError() const { return take(fn<char* (*)()>("ozm_last_error")()); }
    int inboundPort(const std::string& tag) const;
    std::int64_t outstandingStrings() const { return fn<std::int64_t (*)()>("vabrix_standin_outstanding_strings")(); }
    std::int64_t badReleases() const { return fn<std::int64_t (*)()>("vabrix_standin_bad_releases")(); }
    void setFault(const char* name, const char* value) const { fn<void (*)(const char*, const char*)>("vabrix_standin_set_fault")(name, value); }
    void clearFaults() const { fn<void (*)()>("vabrix_standin_clear_faults")(); }

    int32_t (*setup)(const char*) = nullptr;
    int32_t (*begin)(const char*) = nullptr;
    int32_t (*end)() = nullptr;
    int32_t (*state)() = nullptr;
    int64_t (*qu)() = nullptr;
    int64_t (*qd)() = nullptr;
    int64_t (*ping)(const char*, uint32_t) = nullptr;
    void (*frs)(char*) = nullptr;

private:
    void* m_handle = nullptr;
};
