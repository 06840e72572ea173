#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "CoreConfig.h"
#include "TrafficCounters.h"

class ProxyEngine;

// One client connection on an inbound: speaks the inbound's handshake (SOCKS5 with optional
// user/password, or HTTP CONNECT / absolute-URI proxying with optional Basic auth), routes the
// destination, connects straight to it unless the outbound blocks, and relays bytes both ways while
// counting them under the outbound's tag.
class ProxySession : public std::enable_shared_from_this<ProxySession> {
public:
    ProxySession(std::shared_ptr<ProxyEngine> engine, InboundEntry inbound, asio::ip::tcp::socket client);

    static void launch(std::shared_ptr<ProxySession> self);
    // Cuts the session at once (session termination, engine stop).
    void abort();
    const std::string& outboundTag() const { return m_outboundTag; }

private:
    enum class Outcome { relay, blocked, unknownOutbound, connectFailed };
    struct Destination {
        std::string host;
        unsigned short port = 0;
    };

    static asio::awaitable<void> run(std::shared_ptr<ProxySession> self);
    asio::awaitable<bool> socksHandshake(Destination& destination);
    asio::awaitable<void> socksReply(unsigned char code);
    asio::awaitable<bool> httpHandshake(Destination& destination, bool& tunnel, std::string& forward);
    asio::awaitable<Outcome> openUpstream(const Destination& destination);
    asio::awaitable<void> relay(std::string initialUpload, std::string initialDownload);
    asio::awaitable<void> writeClient(const std::string& bytes);
    bool accountMatches(const std::string& user, const std::string& pass) const;

    std::shared_ptr<ProxyEngine> m_engine;
    InboundEntry m_inbound;
    asio::ip::tcp::socket m_client;
    asio::ip::tcp::socket m_upstream;
    std::string m_clientBuffer;
    std::string m_outboundTag;
    std::shared_ptr<TrafficCounters::Counter> m_counter;
    std::uint64_t m_id = 0;
    std::string m_peer;
};
