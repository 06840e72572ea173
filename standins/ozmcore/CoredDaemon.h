#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

// The embedded daemon ("cored"): HTTP on 127.0.0.1 with one snapshot of the traffic counters per
// outbound tag (GET /api/v1/traffic) and a WebSocket that pushes one every interval
// (/api/v1/traffic/ws). When KORVALEN_CORED_HMAC_SECRET is set (read at start), each request must carry
// X-Cored-Timestamp (Unix seconds, within five minutes of now) and X-Cored-Auth = hex HMAC-SHA256 over
// "v1\nGET\n<path>\n<timestamp>". A stop closes open streams with code 1000.
class CoredDaemon {
public:
    static CoredDaemon& instance();

    // Answers the bound port, or a negative code with error set.
    int start(int port, std::string* error);
    int stop();
    int listeningPort() const { return m_port.load(); }

    static nlohmann::json snapshot();

private:
    struct Connection {
        explicit Connection(asio::ip::tcp::socket s);
        asio::ip::tcp::socket socket;
        asio::steady_timer wake;
        bool closing = false;
        bool peerClosed = false;
        std::string pendingPong;
        bool pongDue = false;
    };

    void acceptNext(std::uint64_t generation);
    static asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::string secret);
    static asio::awaitable<void> streamTraffic(std::shared_ptr<Connection> connection);
    static asio::awaitable<void> writeFrames(std::shared_ptr<Connection> connection);
    static asio::awaitable<void> readFrames(std::shared_ptr<Connection> connection);
    static std::string authFailure(const std::string& secret, const std::string& path,
        const std::optional<std::string>& timestamp, const std::optional<std::string>& signature);

    std::atomic<int> m_port{-1};
    std::unique_ptr<asio::ip::tcp::acceptor> m_acceptor;
    std::string m_secret;
    std::vector<std::weak_ptr<Connection>> m_connections;
    std::uint64_t m_generation = 0;
};
