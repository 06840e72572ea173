#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

// The test switches that make the core misbehave on purpose (failing starts, slow calls, odd replies).
// Each switch is an environment variable "OZM_STANDIN_<NAME>", read at the moment it matters, so a
// test may set it between calls; vabrix_standin_set_fault overrides the environment without the
// thread-safety worries of setenv while the core's own threads run.
class FaultSwitches {
public:
    static std::optional<std::string> value(const std::string& name);
    static bool isSet(const std::string& name) { return value(name).has_value(); }
    static long long number(const std::string& name, long long fallback);
    static void setOverride(const std::string& name, const char* value);
    static void clearOverrides();

private:
    static std::mutex& mutex();
    static std::map<std::string, std::optional<std::string>>& overrides();
};
