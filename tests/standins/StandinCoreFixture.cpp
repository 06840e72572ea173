#include "StandinCoreFixture.h"

#include <map>
#include <memory>

#include <unistd.h>

#include "LoopbackClient.h"
#include "common/BuildPaths.h"

StandinCoreLibrary& StandinCoreFixture::variant(const std::string& path)
{
    // Keyed by path, so a library is opened once per process; a failed load is kept too and is not
    // tried again.
    static std::map<std::string, std::unique_ptr<StandinCoreLibrary>> libraries;
    auto& slot = libraries[path];
    if (!slot)
        slot = std::make_unique<StandinCoreLibrary>(path);
    return *slot;
}

nlohmann::json StandinCoreFixture::inbounds(const std::string& listen, const nlohmann::json& accounts)
{
    const nlohmann::json sniffing = {{"e", true}, {"dov", {"http", "tls"}}};
    // Port 0 leaves the choice of port to the system, so the real one has to be read back with
    // inboundPort() after the start.
    nlohmann::json socks = {{"t", "b1"}, {"p", 0}, {"l", listen}, {"c", "b1"}, {"s", {{"au", "noauth"}, {"u", true}}}, {"sf", sniffing}};
    nlohmann::json http = {{"t", "b2"}, {"p", 0}, {"l", listen}, {"c", "b2"}, {"s", nlohmann::json::object()}, {"sf", sniffing}};
    // The default argument is a JSON null, not an array, and keeps both inbounds open without a
    // password.
    if (accounts.is_array()) {
        socks["s"] = {{"au", "password"}, {"u", true}, {"accounts", accounts}};
        http["s"] = {{"accounts", accounts}};
    }
    return {socks, http};
}

nlohmann::json StandinCoreFixture::globalRouting()
{
    return {{"ds", "in"},
        {"rl",
            {{{"tp", "f"},
                 {"ip", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16", "100.64.0.0/10", "geoip:private"}},
                 {"ot", "d0"}},
                {{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "p0"}}}}};
}

nlohmann::json StandinCoreFixture::vmessOutbound(const std::string& host, int port)
{
    return {{"c", "a1"}, {"s", {{"vn", {{{"a", host}, {"p", port}, {"us", {{{"i", "00000000-0000-0000-0000-000000000000"}, {"ai", 0}, {"sc", "auto"}}}}}}}}},
        {"ss", {{"n", "tcp"}, {"so", {{"ki", 30}, {"nd", true}}}}}};
}

std::string StandinCoreFixture::document(const nlohmann::json& inboundList, const nlohmann::json& routing)
{
    nlohmann::json node = vmessOutbound("127.0.0.1", 9);
    // Must equal the tag that the catch-all rule in globalRouting() names.
    node["t"] = "p0";
    nlohmann::json doc = {{"L", {{"lv", "warning"}}}, {"D", {{"sv", {"8.8.8.8", "1.1.1.1", "localhost"}}, {"qs", "v4"}}},
        {"I", inboundList}, {"O", {node, {{"c", "b3"}, {"t", "d0"}, {"s", {{"ds", "ui"}}}}, {{"c", "b4"}, {"t", "x0"}}}},
        {"R", routing},
        {"P", {{"ls", {{"0", {{"hs", 4}, {"ci", 300}, {"uo", 5}, {"dlo", 5}, {"bs", 64}}}}}, {"sy", {{"su", false}, {"sd", false}}}}}};
    return doc.dump();
}

void StandinCoreFixture::SetUp()
{
    m_core = &variant(OZM_STANDIN_FULL_PATH);
    ASSERT_TRUE(m_core->loaded());
    m_core->clearFaults();
    ASSERT_TRUE(m_dir.isValid());
    ASSERT_EQ(m_core->setup(m_dir.path().toStdString().c_str()), 0);
}

void StandinCoreFixture::TearDown()
{
    // GoogleTest runs TearDown() even after a fatal failure in SetUp(), and a core that did not
    // load has only null function pointers to call.
    if (!m_core || !m_core->loaded())
        return;
    m_core->clearFaults();
    m_core->end();
    m_core->fn<int32_t (*)()>("ozm_cored_stop")();
    // The next test brings its own data folder; nothing may keep writing into this one.
    m_core->fn<int32_t (*)(int32_t)>("ozm_set_file_log_enabled")(0);
}

void StandinCoreFixture::startEngine(const std::string& doc)
{
    ASSERT_EQ(m_core->begin(doc.c_str()), 0) << m_core->lastError().value_or("(no error)");
    ASSERT_EQ(m_core->state(), 1);
    m_socksPort = m_core->inboundPort("b1");
    m_httpPort = m_core->inboundPort("b2");
    ASSERT_GT(m_socksPort, 0);
    ASSERT_GT(m_httpPort, 0);
}

nlohmann::json StandinCoreFixture::perTag(int coredPort) const
{
    const int fd = loopback::connectTo(coredPort);
    if (fd < 0)
        return nullptr;
    loopback::sendAll(fd, "GET /api/v1/traffic HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string response = loopback::readAll(fd);
    ::close(fd);
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
    // object and so gives null.
    const auto parsed = nlohmann::json::parse(loopback::bodyOf(response), nullptr, false);
    return parsed.is_object() && parsed.contains("per_tag") ? parsed["per_tag"] : nlohmann::json();
}
