/*
 * Looks up a switch in three places, and the first that knows it wins: overrides set in the
 * process, then the switch file, then the environment. Nothing is cached, so a change takes effect
 * at the next lookup. The mutex guards the override map alone and is released before the file is
 * read.
 */
#include "FaultSwitches.h"

#include <cstdlib>
#include <fstream>

std::mutex& FaultSwitches::mutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<std::string, std::optional<std::string>>& FaultSwitches::overrides()
{
    static auto* map = new std::map<std::string, std::optional<std::string>>;
    return *map;
}

std::optional<std::string> FaultSwitches::value(const std::string& name)
{
    const std::string key = "OZM_STANDIN_" + name;
    {
        std::lock_guard lock(mutex());
        auto it = overrides().find(key);
        // An override that holds nullopt also returns here, which is how a switch is forced off
        // although the file or environment sets it.
        if (it != overrides().end())
            return it->second;
    }
    // A file of "NAME=value" lines (OZM_STANDIN_SWITCH_FILE) turns switches on in a running client from
    // outside, where its environment cannot be reached; a line there wins over the environment.
    if (name != "SWITCH_FILE") {
        if (const char* file = std::getenv("OZM_STANDIN_SWITCH_FILE"); file && *file) {
            std::ifstream in(file);
            std::string line;
            while (std::getline(in, line)) {
                while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                    line.pop_back();
                const auto eq = line.find('=');
                if (eq == std::string::npos)
                    continue;
                std::string lineName = line.substr(0, eq);
                // Both spellings work in the file: "OZM_STANDIN_END_HANG=1" and "END_HANG=1" each
                // turn on END_HANG.
                if (lineName.rfind("OZM_STANDIN_", 0) == 0)
                    lineName = lineName.substr(12);
                // A line with nothing after the equals sign is passed over, so it does not mask
                // the environment.
                if (lineName == name && eq + 1 < line.size())
                    return line.substr(eq + 1);
            }
        }
    }
    const char* env = std::getenv(key.c_str());
    if (!env || !*env)
        return std::nullopt;
    return std::string(env);
}

// Text that does not start with a number, or one out of range, gives the fallback; "250ms" reads
// as 250.
long long FaultSwitches::number(const std::string& name, long long fallback)
{
    auto text = value(name);
    if (!text)
        return fallback;
    try {
        return std::stoll(*text);
    } catch (...) {
        return fallback;
    }
}

void FaultSwitches::setOverride(const std::string& name, const char* value)
{
    std::string key = name.rfind("OZM_STANDIN_", 0) == 0 ? name : "OZM_STANDIN_" + name;
    std::lock_guard lock(mutex());
    // An empty value masks the environment (switch off); a null one drops the override.
    if (!value)
        overrides().erase(key);
    else if (!*value)
        overrides()[key] = std::nullopt;
    else
        overrides()[key] = std::string(value);
}

void FaultSwitches::clearOverrides()
{
    std::lock_guard lock(mutex());
    overrides().clear();
}
