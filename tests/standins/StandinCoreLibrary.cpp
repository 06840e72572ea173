/*
 * Opens one core library and turns its C functions into callable members, then wraps the calls
 * that return text. Results flow from a raw pointer through take() to takeJson(), and
 * inboundPort() reads the parsed status on top of that. Check loaded() first, because after a
 * failed dlopen the function pointers stay null.
 */
#include "StandinCoreLibrary.h"

#include <dlfcn.h>

StandinCoreLibrary::StandinCoreLibrary(const std::string& path)
{
    // The core is never unloaded (it is linked nodelete), so the handle is simply kept.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle)
        return;
    setup = fn<decltype(setup)>("ozm_setup");
    begin = fn<decltype(begin)>("ozm_begin");
    end = fn<decltype(end)>("ozm_end");
    state = fn<decltype(state)>("ozm_state");
    qu = fn<decltype(qu)>("ozm_qu");
    qd = fn<decltype(qd)>("ozm_qd");
    ping = fn<decltype(ping)>("ozm_ping");
    frs = fn<decltype(frs)>("ozm_frs");
}

void* StandinCoreLibrary::symbol(const char* name) const
{
    return m_handle ? dlsym(m_handle, name) : nullptr;
}

std::optional<std::string> StandinCoreLibrary::take(char* text) const
{
    if (!text)
        return std::nullopt;
    // The copy has to come before frs(), which gives the text back to the core.
    std::string copy(text);
    frs(text);
    return copy;
}

std::optional<nlohmann::json> StandinCoreLibrary::takeJson(char* text) const
{
    auto copy = take(text);
    if (!copy)
        return std::nullopt;
    auto parsed = nlohmann::json::parse(*copy, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

int StandinCoreLibrary::inboundPort(const std::string& tag) const
{
    const auto status = runtimeStatus();
    // No status, a status without inbounds and an unknown tag all answer -1, which startEngine()
    // rejects.
    if (!status || !status->contains("inbounds"))
        return -1;
    for (const auto& inbound : (*status)["inbounds"])
        if (inbound.value("tag", "") == tag)
            return inbound.value("port", -1);
    return -1;
}
