#include "common/BuildPaths.h"

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

namespace testpaths {

const char* besideExecutable(const char* relative)
{
    // Parameterised suites name these paths while tests register, before any Qt application exists, so
    // the executable's folder comes from the system rather than from Qt.
    static std::mutex guard;
    static std::deque<std::string> texts;
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path path = (self.parent_path() / relative).lexically_normal();
    const std::lock_guard lock(guard);
    return texts.emplace_back(path.string()).c_str();
}

}  // namespace testpaths
