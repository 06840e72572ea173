/*
 * Binds one TCP listener per configured inbound and turns each accepted connection into a
 * ProxySession that shares ownership of the engine. start() opens all listeners before the first
 * accept, then acceptNext() re-arms itself per listener. Sessions call back for routes, outbounds
 * and registration, while the engine refers to them weakly, so their lifetime rests with their own
 * coroutine. stop() is final, because nothing sets m_stopped back to false.
 */
#include "ProxyEngine.h"

#include "CoreFileLog.h"
#include "FaultSwitches.h"
#include "IoThread.h"
#include "ProxySession.h"

ProxyEngine::ProxyEngine(CoreConfig config)
    : m_config(std::move(config))
    , m_routes(m_config.rules, m_config.domainStrategy)
{
    // The first non-empty tag becomes the default for traffic no rule matches. When two entries
    // share a tag, the later one replaces the earlier in the map.
    for (const auto& outbound : m_config.outbounds) {
        if (m_defaultTag.empty())
            m_defaultTag = outbound.tag;
        m_outbounds[outbound.tag] = outbound;
    }
}

std::string ProxyEngine::start()
{
    for (const auto& item : m_config.inbounds) {
        Listener listener;
        listener.inbound = item;
        std::string listen = item.listen;
        // Tests keep "LAN" listeners on the loopback address so nothing is exposed beyond this machine.
        if (auto override = FaultSwitches::value("LISTEN_OVERRIDE"); override && (listen == "0.0.0.0" || listen == "::"))
            listen = *override;
        asio::error_code ec;
        const auto address = asio::ip::make_address(listen, ec);
        if (ec) {
            // Closes the listeners opened in earlier rounds too, and leaves the engine marked as
            // stopped.
            stop();
            return "inbound " + item.tag + ": invalid listen address \"" + listen + "\"";
        }
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(IoThread::instance().context());
        const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(item.port));
        acceptor->open(endpoint.protocol(), ec);
        if (!ec)
            acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor->bind(endpoint, ec);
        if (!ec)
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            stop();
            return "failed to listen on " + listen + ":" + std::to_string(item.port) + " (" + item.tag + "): " + ec.message();
        }
        // A configured port of 0 lets the system choose one, so the real port is read back from
        // the socket.
        listener.boundPort = acceptor->local_endpoint().port();
        listener.acceptor = std::move(acceptor);
        m_listeners.push_back(std::move(listener));
        CoreFileLog::instance().write("info",
            "inbound " + item.tag + (item.kind == InboundEntry::Kind::socks ? " (socks)" : " (http)") + " listening on "
                + listen + ":" + std::to_string(m_listeners.back().boundPort)
                + (item.requireAuth() ? " with authentication" : ""));
    }
    // Accepting waits until all inbounds are bound, so a failure above leaves no client half
    // served. The indexes hold because m_listeners no longer grows.
    for (std::size_t i = 0; i < m_listeners.size(); ++i)
        acceptNext(shared_from_this(), i);
    return {};
}

void ProxyEngine::acceptNext(std::shared_ptr<ProxyEngine> self, std::size_t index)
{
    auto& listener = self->m_listeners[index];
    listener.acceptor->async_accept([self, index](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        // m_stopped must be tested before the index is used: stop() empties m_listeners, and an
        // accept that had already succeeded can still be delivered afterwards.
        if (ec || self->m_stopped)
            return;
        auto session = std::make_shared<ProxySession>(self, self->m_listeners[index].inbound, std::move(socket));
        ProxySession::launch(session);
        acceptNext(self, index);
    });
}

void ProxyEngine::stop()
{
    m_stopped = true;
    for (auto& listener : m_listeners) {
        asio::error_code ignored;
        if (listener.acceptor)
            listener.acceptor->close(ignored);
    }
    m_listeners.clear();
    terminateAll();
}

const OutboundEntry* ProxyEngine::outboundFor(const std::string& tag) const
{
    // m_activeTag starts as "p0", so until setActive() is called this tag looks up itself.
    const std::string effective = tag == "p0" ? m_activeTag : tag;
    auto it = m_outbounds.find(effective);
    return it == m_outbounds.end() ? nullptr : &it->second;
}

void ProxyEngine::swapOutbound(OutboundEntry item)
{
    // Copied first because item is moved from in the next statement.
    const std::string tag = item.tag;
    m_outbounds[tag] = std::move(item);
}

// Finds sessions whose upstream is connected, since outboundTag() is empty until then. After
// setActive("x"), new "p0" traffic is recorded under "x" and must be ended by that tag.
int ProxyEngine::terminateSessions(const std::string& tag)
{
    int count = 0;
    std::vector<std::shared_ptr<ProxySession>> victims;
    for (const auto& [id, weak] : m_sessions)
        if (auto session = weak.lock(); session && session->outboundTag() == tag)
            victims.push_back(session);
    for (auto& session : victims) {
        session->abort();
        ++count;
    }
    return count;
}

int ProxyEngine::terminateAll()
{
    // Strong references keep the sessions alive while they are being aborted, and expired entries
    // are left out of the count.
    std::vector<std::shared_ptr<ProxySession>> victims;
    for (const auto& [id, weak] : m_sessions)
        if (auto session = weak.lock())
            victims.push_back(session);
    for (auto& session : victims)
        session->abort();
    return static_cast<int>(victims.size());
}

nlohmann::json ProxyEngine::inboundStatus() const
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& listener : m_listeners) {
        list.push_back({{"tag", listener.inbound.tag},
            {"protocol", listener.inbound.kind == InboundEntry::Kind::socks ? "socks" : "http"},
            {"listen", listener.inbound.listen}, {"port", listener.boundPort}, {"auth", listener.inbound.requireAuth()}});
    }
    return list;
}

// Answers -1 when no open listener carries the tag, which includes the time after stop().
int ProxyEngine::boundPort(const std::string& tag) const
{
    for (const auto& listener : m_listeners)
        if (listener.inbound.tag == tag)
            return listener.boundPort;
    return -1;
}

// Stores a weak reference: the session already owns the engine, so a strong one would form a
// cycle.
std::uint64_t ProxyEngine::registerSession(const std::shared_ptr<ProxySession>& session)
{
    const auto id = m_nextSession++;
    m_sessions[id] = session;
    return id;
}
