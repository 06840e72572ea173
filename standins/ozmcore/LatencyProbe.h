#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// Measures how long a TCP connect to an outbound's server takes. The stand-in does not speak the
// node protocols, so the connect itself is the probe; a warm measurement is a second connect.
// Runs on the calling thread with a private io_context, so many probes can run at once.
class LatencyProbe {
public:
    struct Outcome {
        bool ok = false;
        long long coldMs = -1;
        std::optional<long long> warmMs;
        std::string target;
        std::string error;
    };
    struct Server {
        std::string host;
        unsigned short port = 0;
    };

    static Outcome probe(const std::string& outboundJson, unsigned timeoutMs, bool measureWarm);
    // The server address an outbound entry names, by its protocol code; none for direct/block.
    static std::optional<Server> serverOf(const nlohmann::json& entry);

private:
    static long long connectOnce(const Server& server, unsigned timeoutMs, std::string& error);
};
