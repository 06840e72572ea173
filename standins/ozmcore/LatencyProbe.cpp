/*
 * Times a TCP connect to the server named in an outbound's JSON entry. probe parses the entry,
 * serverOf picks the host and port from the place its code "c" calls for, and connectOnce resolves
 * and connects under a timer. Bad input and failed connects come back as error text in the
 * Outcome. No state is shared between calls.
 */
#include "LatencyProbe.h"

#include <chrono>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace {
// Yields a server only when the host is a non-empty string and the port an integer from 1 to
// 65535. A port written as a string, such as "443", is refused.
std::optional<LatencyProbe::Server> fromHostPort(const nlohmann::json& object, const char* hostKey, const char* portKey)
{
    if (!object.is_object() || !object.contains(hostKey) || !object.contains(portKey))
        return std::nullopt;
    const auto& host = object[hostKey];
    const auto& port = object[portKey];
    if (!host.is_string() || !port.is_number_integer())
        return std::nullopt;
    const long long value = port.get<long long>();
    // The range check comes before the cast to unsigned short, which would otherwise turn 65537
    // into port 1.
    if (value <= 0 || value > 65535 || host.get<std::string>().empty())
        return std::nullopt;
    return LatencyProbe::Server{host.get<std::string>(), static_cast<unsigned short>(value)};
}

// Only the first list element is looked at; later ones are ignored even if the first is unusable.
std::optional<LatencyProbe::Server> firstOf(const nlohmann::json& settings, const char* listKey)
{
    if (!settings.is_object() || !settings.contains(listKey) || !settings[listKey].is_array() || settings[listKey].empty())
        return std::nullopt;
    return fromHostPort(settings[listKey][0], "a", "p");
}
}

std::optional<LatencyProbe::Server> LatencyProbe::serverOf(const nlohmann::json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    const std::string code = entry.contains("c") && entry["c"].is_string() ? entry["c"].get<std::string>() : "";
    const nlohmann::json settings = entry.contains("s") ? entry["s"] : nlohmann::json::object();
    if (code == "a1" || code == "a2")
        return firstOf(settings, "vn");
    if (code == "a3" || code == "a4" || code == "a7" || code == "anytls")
        return firstOf(settings, "sv");
    if (code == "a5")
        return fromHostPort(settings, "a", "p");
    if (code == "a6") {
        if (!settings.contains("pr") || !settings["pr"].is_array() || settings["pr"].empty())
            return std::nullopt;
        const auto& peer = settings["pr"][0];
        if (!peer.contains("ep") || !peer["ep"].is_string())
            return std::nullopt;
        const std::string endpoint = peer["ep"].get<std::string>();
        // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:443" gives port 443 and host
        // "[::1]", and the brackets are then removed because the resolver takes the bare address.
        const auto colon = endpoint.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        try {
            const int port = std::stoi(endpoint.substr(colon + 1));
            std::string host = endpoint.substr(0, colon);
            if (host.size() > 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            if (port <= 0 || port > 65535 || host.empty())
                return std::nullopt;
            return Server{host, static_cast<unsigned short>(port)};
        } catch (...) {
            return std::nullopt;
        }
    }
    if (code == "lurmond")
        return fromHostPort(settings, "address", "port");
    if (code == "vesprin") {
        if (!settings.contains("endpoint") || !settings["endpoint"].is_object())
            return std::nullopt;
        const auto& endpoint = settings["endpoint"];
        // A missing or empty "ip" makes this attempt fail, and "domain" is then tried with the
        // same port.
        if (auto byIp = fromHostPort(endpoint, "ip", "port"))
            return byIp;
        return fromHostPort(endpoint, "domain", "port");
    }
    return std::nullopt;
}

long long LatencyProbe::connectOnce(const Server& server, unsigned timeoutMs, std::string& error)
{
    using asio::ip::tcp;
    asio::io_context context;
    // The clock starts before the name lookup, so the result includes it, while the timer armed
    // further down limits only the connect.
    const auto started = std::chrono::steady_clock::now();
    tcp::resolver resolver(context);
    asio::error_code ec;
    const auto endpoints = resolver.resolve(server.host, std::to_string(server.port), ec);
    if (ec) {
        error = "resolve " + server.host + ": " + ec.message();
        return -1;
    }
    tcp::socket socket(context);
    asio::steady_timer timer(context);
    bool timedOut = false;
    asio::error_code connectError = asio::error::would_block;
    asio::async_connect(socket, endpoints, [&](const asio::error_code& result, const tcp::endpoint&) {
        connectError = result;
        // Cancelling the timer lets run() return at once. Its handler then gets an error code and
        // leaves the connected socket alone.
        timer.cancel();
    });
    timer.expires_after(std::chrono::milliseconds(timeoutMs));
    timer.async_wait([&](const asio::error_code& result) {
        if (!result) {
            timedOut = true;
            asio::error_code ignored;
            // Closing the socket ends the pending connect, so both handlers finish and run() can
            // return.
            socket.close(ignored);
        }
    });
    context.run();
    if (timedOut) {
        error = "connect " + server.host + ":" + std::to_string(server.port) + ": timed out after "
            + std::to_string(timeoutMs) + "ms";
        return -1;
    }
    if (connectError) {
        error = "connect " + server.host + ":" + std::to_string(server.port) + ": " + connectError.message();
        return -1;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // A connect faster than a millisecond counts as 1, so success is always positive and -1 is
    // left for failure.
    return elapsed < 1 ? 1 : elapsed;
}

LatencyProbe::Outcome LatencyProbe::probe(const std::string& outboundJson, unsigned timeoutMs, bool measureWarm)
{
    Outcome outcome;
    const nlohmann::json entry = nlohmann::json::parse(outboundJson, nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) {
        outcome.error = "ping: outbound entry is not a JSON object";
        return outcome;
    }
    const auto server = serverOf(entry);
    if (!server) {
        outcome.error = "ping: outbound entry names no server";
        return outcome;
    }
    outcome.target = server->host + ":" + std::to_string(server->port);
    // A timeout of 0 means 2500 ms. The cold and the warm connect each get the full amount.
    const unsigned timeout = timeoutMs == 0 ? 2500 : timeoutMs;
    outcome.coldMs = connectOnce(*server, timeout, outcome.error);
    if (outcome.coldMs < 0)
        return outcome;
    outcome.ok = true;
    if (measureWarm) {
        std::string ignored;
        const long long warm = connectOnce(*server, timeout, ignored);
        // A failed second connect only leaves warmMs empty; the probe still counts as ok and its
        // error text is dropped.
        if (warm >= 0)
            outcome.warmMs = warm;
    }
    return outcome;
}
