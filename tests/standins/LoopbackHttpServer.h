#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A tiny HTTP origin on 127.0.0.1 (its own thread, blocking sockets): answers every request with one
// fixed page and keeps the request heads it received, so a test can see what a proxy forwarded.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::string body);
    ~LoopbackHttpServer();

    int port() const { return m_port; }
    const std::string& body() const { return m_body; }
    std::vector<std::string> requestHeads() const;

private:
    void serve();

    std::string m_body;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_heads;
    std::thread m_thread;
};
