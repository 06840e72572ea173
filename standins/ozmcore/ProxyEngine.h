#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "CoreConfig.h"
#include "RouteTable.h"

class ProxySession;

// One started engine: the listeners of its inbounds, the outbound set (the document's plus any swapped
// in later), the active outbound that "p0" traffic takes, and the live relay sessions. Lives on the io
// thread; every member is called there.
class ProxyEngine : public std::enable_shared_from_this<ProxyEngine> {
public:
    explicit ProxyEngine(CoreConfig config);

    // Opens every listener; answers an error text (nothing opened then) or an empty text.
    std::string start();
    void stop();
    bool stopped() const { return m_stopped; }

    const RouteTable& routes() const { return m_routes; }
    // The outbound that traffic routed to tag really takes ("p0" follows the active outbound), or
    // null when no such outbound exists.
    const OutboundEntry* outboundFor(const std::string& tag) const;
    const std::string& defaultTag() const { return m_defaultTag; }

    bool hasOutbound(const std::string& tag) const { return m_outbounds.count(tag) > 0; }
    void swapOutbound(OutboundEntry item);
    void setActive(const std::string& tag) { m_activeTag = tag; }
    const std::string& activeTag() const { return m_activeTag; }

    int terminateSessions(const std::string& tag);
    int terminateAll();
    std::size_t sessionCount() const { return m_sessions.size(); }
    nlohmann::json inboundStatus() const;
    int boundPort(const std::string& tag) const;

    std::uint64_t registerSession(const std::shared_ptr<ProxySession>& session);
    void unregisterSession(std::uint64_t id) { m_sessions.erase(id); }

private:
    struct Listener {
        InboundEntry inbound;
        std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
        int boundPort = 0;
    };
    static void acceptNext(std::shared_ptr<ProxyEngine> self, std::size_t index);

    CoreConfig m_config;
    RouteTable m_routes;
    std::map<std::string, OutboundEntry> m_outbounds;
    std::string m_activeTag = "p0";
    std::string m_defaultTag;
    std::vector<Listener> m_listeners;
    std::map<std::uint64_t, std::weak_ptr<ProxySession>> m_sessions;
    std::uint64_t m_nextSession = 1;
    bool m_stopped = false;
};
