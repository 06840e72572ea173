/*
 * Carries one client connection from handshake to close inside a single coroutine, run(). The
 * SOCKS5 or HTTP handshake fills in a Destination, openUpstream() picks an outbound and connects,
 * the client is told the outcome where the protocol calls for it, and relay() copies bytes both
 * ways. The steps share m_clientBuffer, which holds bytes read past the HTTP head, and m_counter,
 * which is set once the upstream is connected. Socket errors arrive as values, so a failed step
 * returns early and run() still reaches its closing lines. abort() works from outside by closing
 * the sockets under the coroutine.
 */
#include "ProxySession.h"

#include <array>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "CoreFileLog.h"
#include "CoreText.h"
#include "ProxyEngine.h"

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
// Makes awaited operations hand back the error code in a tuple instead of throwing, so each caller
// has to check it.
constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);
// Bounds how much a client can make the session buffer before its HTTP head is complete.
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Copies one direction until it ends. Two of these run side by side on the same pair of sockets,
// so the way one finishes decides whether the other can go on.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::atomic<std::int64_t>& counter)
{
    std::vector<char> buffer(16384);
    for (;;) {
        auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer), kTupled);
        if (readError) {
            asio::error_code ignored;
            // A clean end of input closes just the sending half of the other socket, so a client
            // that has finished its request can still receive the answer. Other errors close that
            // socket fully, which also ends the opposite pump's read.
            if (readError == asio::error::eof)
                to.shutdown(tcp::socket::shutdown_send, ignored);
            else
                to.close(ignored);
            co_return;
        }
        auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTupled);
        if (writeError) {
            asio::error_code ignored;
            // With the receiver gone there is no point in reading more, and closing the source
            // makes the opposite pump's writes fail as well.
            from.close(ignored);
            co_return;
        }
        // Bytes are counted after the whole chunk is written, so a chunk that fails part way is
        // not counted.
        counter += static_cast<std::int64_t>(written);
    }
}

// Built outside the coroutines: GCC 12 cannot keep initializer-list arrays in a coroutine frame.
std::string twoBytes(unsigned char a, unsigned char b)
{
    std::string out(2, '\0');
    out[0] = static_cast<char>(a);
    out[1] = static_cast<char>(b);
    return out;
}

// Builds a SOCKS5 reply of 10 bytes: version, code, a reserved zero, address type 1 (IPv4), then a
// zero address and port. Code 0x05 gives 05 05 00 01 followed by six zero bytes.
std::string socksReplyBytes(unsigned char code)
{
    std::string out(10, '\0');
    out[0] = 0x05;
    out[1] = static_cast<char>(code);
    out[3] = 0x01;
    return out;
}

// Kept out of the coroutines: GCC 12 cannot keep std::array locals in a coroutine frame.
std::string addressText(const unsigned char* raw, std::size_t length)
{
    // Any length other than 4 is read as 16 bytes, so callers must supply one of these two sizes.
    if (length == 4) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy(raw, raw + 4, bytes.begin());
        return asio::ip::address_v4(bytes).to_string();
    }
    asio::ip::address_v6::bytes_type bytes;
    std::copy(raw, raw + 16, bytes.begin());
    return asio::ip::address_v6(bytes).to_string();
}

// Splits "host", "host:port" and "[v6]:port", using defaultPort when none is given. "[::1]:8080"
// gives host "::1" and port 8080; "[::1]" alone keeps the default. The outputs may be partly
// written when the result is false.
bool splitHostPort(const std::string& authority, unsigned short defaultPort, std::string& host, unsigned short& port)
{
    std::string rest = authority;
    port = defaultPort;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            return false;
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (rest.empty())
            return !host.empty();
        if (rest.front() != ':')
            return false;
        rest = rest.substr(1);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) {
            host = rest;
            return !host.empty();
        }
        host = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    // stoi throws on text without a leading number, such as the empty port in "host:", and on
    // values too large for int. Both end up as a plain false.
    try {
        const int value = std::stoi(rest);
        if (value <= 0 || value > 65535)
            return false;
        port = static_cast<unsigned short>(value);
    } catch (...) {
        return false;
    }
    return !host.empty();
}

const char* kProxyAuthRequired = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"ozmcore\"\r\n"
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// m_upstream takes its executor from m_client, so m_client must stay declared before it in the
// class.
ProxySession::ProxySession(std::shared_ptr<ProxyEngine> engine, InboundEntry inbound, tcp::socket client)
    : m_engine(std::move(engine))
    , m_inbound(std::move(inbound))
    , m_client(std::move(client))
    , m_upstream(m_client.get_executor())
{
    // The client may already have disconnected, so the lookup uses an error code; m_peer then
    // stays empty in the log lines.
    asio::error_code ec;
    const auto remote = m_client.remote_endpoint(ec);
    if (!ec)
        m_peer = remote.address().to_string() + ":" + std::to_string(remote.port());
}

// Registers before spawning, so m_id is set by the time run() uses it to unregister. The shared
// pointer passed to run() lives in the coroutine frame and keeps the session alive until it
// finishes.
void ProxySession::launch(std::shared_ptr<ProxySession> self)
{
    self->m_id = self->m_engine->registerSession(self);
    asio::co_spawn(self->m_client.get_executor(), run(self), asio::detached);
}

// Pending reads and writes on the two sockets complete with an error, and the coroutine unwinds
// through its own checks. Repeating the call does no harm, and run() itself ends with it.
void ProxySession::abort()
{
    asio::error_code ignored;
    m_client.close(ignored);
    m_upstream.close(ignored);
}

// Uses & and |= rather than && and an early return, so each account is compared in full and timing
// does not show which part matched.
bool ProxySession::accountMatches(const std::string& user, const std::string& pass) const
{
    bool match = false;
    for (const auto& [u, p] : m_inbound.accounts)
        match |= coretext::constantTimeEquals(u, user) & coretext::constantTimeEquals(p, pass);
    return match;
}

// The write result is dropped; a lost client shows up at the next read or in the relay. bytes is
// held by reference, so the call must be awaited in the same expression that creates a temporary
// argument.
asio::awaitable<void> ProxySession::writeClient(const std::string& bytes)
{
    co_await asio::async_write(m_client, asio::buffer(bytes), kTupled);
}

asio::awaitable<void> ProxySession::run(std::shared_ptr<ProxySession> self)
{
    Destination destination;
    if (self->m_inbound.kind == InboundEntry::Kind::socks) {
        if (co_await self->socksHandshake(destination)) {
            const Outcome outcome = co_await self->openUpstream(destination);
            // The SOCKS reply waits for the connection attempt because it carries the result: 0 is
            // success, 2 is refused by rule, 1 is general failure and 5 is connection refused.
            const unsigned char code = outcome == Outcome::relay ? 0x00
                : outcome == Outcome::blocked                    ? 0x02
                : outcome == Outcome::unknownOutbound            ? 0x01
                                                                 : 0x05;
            co_await self->socksReply(code);
            if (outcome == Outcome::relay)
                co_await self->relay(std::move(self->m_clientBuffer), {});
        }
    } else {
        bool tunnel = false;
        std::string forward;
        if (co_await self->httpHandshake(destination, tunnel, forward)) {
            const Outcome outcome = co_await self->openUpstream(destination);
            if (outcome == Outcome::relay) {
                if (tunnel) {
                    // A tunnel client waits for this line before it treats the connection as open,
                    // so it must go out ahead of any relayed byte.
                    co_await self->writeClient("HTTP/1.1 200 Connection established\r\n\r\n");
                    co_await self->relay(std::move(self->m_clientBuffer), {});
                } else {
                    // The rewritten head goes first, followed by whatever part of the body arrived
                    // together with the original head. No status is sent here, since the
                    // upstream's own response serves as the answer.
                    co_await self->relay(forward + self->m_clientBuffer, {});
                }
            } else if (outcome == Outcome::blocked) {
                // Content-Length counts the body including its newline, here 24 bytes, and must
                // change along with the text. The same holds for the 21 bytes below.
                co_await self->writeClient("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n"
                                           "Connection: close\r\n\r\nblocked by routing rule\n");
            } else {
                co_await self->writeClient("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n"
                                           "Connection: close\r\n\r\nupstream unreachable\n");
            }
        }
    }
    // Reached on failed handshakes as well as after a relay. Unregistering comes last, so the
    // engine can still find the session until its sockets are closed.
    self->abort();
    self->m_engine->unregisterSession(self->m_id);
}

// Reads exact lengths throughout, so nothing beyond the handshake is consumed and m_clientBuffer
// stays empty. On success it sends no final reply; run() does that once the connection attempt is
// over.
asio::awaitable<bool> ProxySession::socksHandshake(Destination& destination)
{
    // Lengths in this protocol are single bytes, so the largest read is 255 + 1 and always fits.
    // Each read overwrites the buffer from its start, so values needed later are copied out first.
    std::vector<unsigned char> buffer(512);
    auto [e1, n1] = co_await asio::async_read(m_client, asio::buffer(buffer.data(), 2), kTupled);
    if (e1 || buffer[0] != 0x05)
        co_return false;
    const std::size_t methodCount = buffer[1];
    auto [e2, n2] = co_await asio::async_read(m_client, asio::buffer(buffer.data(), methodCount), kTupled);
    if (e2)
        co_return false;
    // The client must list exactly the method this inbound needs: 0x02 (user/password) with
    // authentication, otherwise 0x00. Offering just 0x00 to an inbound that requires a login is
    // refused.
    const unsigned char wanted = m_inbound.requireAuth() ? 0x02 : 0x00;
    bool offered = false;
    for (std::size_t i = 0; i < methodCount; ++i)
        offered |= buffer[i] == wanted;
    if (!offered) {
        // 0xff tells the client that none of its methods is acceptable.
        co_await writeClient(twoBytes(0x05, 0xff));
        CoreFileLog::instance().write("warning", "inbound " + m_inbound.tag + ": " + m_peer + " offered no acceptable auth method");
        co_return false;
    }
    co_await writeClient(twoBytes(0x05, wanted));
    if (wanted == 0x02) {
        auto [e3, n3] = co_await asio::async_read(m_client, asio::buffer(buffer.data(), 2), kTupled);
        if (e3 || buffer[0] != 0x01)
            co_return false;
        const std::size_t userLength = buffer[1];
        // The extra byte is the password length that follows the name. For the user "bob" 4 bytes
        // are read and buffer[3] holds that length.
        auto [e4, n4] = co_await asio::async_read(m_client, asio::buffer(buffer.data(), userLength + 1), kTupled);
        if (e4)
            co_return false;
        const std::string user(reinterpret_cast<const char*>(buffer.data()), userLength);
        const std::size_t passLength = buffer[userLength];
        auto [e5, n5] = co_await asio::async_read(m_client, asio::buffer(buffer.data(), passLength), kTupled);
        if (e5)
            co_return false;
        const std::string pass(reinterpret_cast<const char*>(buffer.data()), passLength);
        if (!accountMatches(user, pass)) {
            // In the login exchange the first byte is its own version, 1, and any non-zero status
            // means failure.
            co_await writeClient(twoBytes(0x01, 0x01));
            CoreFileLog::instance().write("warning", "inbound " + m_inbound.tag + ": authentication failed for " + m_peer);
            co_return false;
        }
        co_await writeClient(twoBytes(0x01, 0x00));
    }
    auto [e6, n6] = co_await asio::async_read(m_client, asio::buffer(buffer.data(), 4), kTupled);
    if (e6 || buffer[0] != 0x05)
        co_return false;
    if (buffer[1] != 0x01) {
        co_await socksReply(0x07); // only CONNECT
        co_return false;
    }
    // Taken out now because reading the address overwrites the buffer.
    const unsigned char addressType = buffer[3];
    if (addressType == 0x01) {
        auto [e, n] = co_await asio::async_read(m_client, asio::buffer(buffer.data(), 4), kTupled);
        if (e)
            co_return false;
        destination.host = addressText(buffer.data(), 4);
    } else if (addressType == 0x04) {
        auto [e, n] = co_await asio::async_read(m_client, asio::buffer(buffer.data(), 16), kTupled);
        if (e)
            co_return false;
        destination.host = addressText(buffer.data(), 16);
    } else if (addressType == 0x03) {
        auto [e, n] = co_await asio::async_read(m_client, asio::buffer(buffer.data(), 1), kTupled);
        if (e)
            co_return false;
        // The name is kept as text and not resolved here, so that routing rules can match on it.
        const std::size_t length = buffer[0];
        auto [e2b, n2b] = co_await asio::async_read(m_client, asio::buffer(buffer.data(), length), kTupled);
        if (e2b)
            co_return false;
        destination.host.assign(reinterpret_cast<const char*>(buffer.data()), length);
    } else {
        // 0x08 reports an unsupported address type.
        co_await socksReply(0x08);
        co_return false;
    }
    auto [e7, n7] = co_await asio::async_read(m_client, asio::buffer(buffer.data(), 2), kTupled);
    if (e7)
        co_return false;
    // The port arrives high byte first: 0x01 0xBB gives 256 + 187 = 443.
    destination.port = static_cast<unsigned short>((buffer[0] << 8) | buffer[1]);
    co_return true;
}

asio::awaitable<void> ProxySession::socksReply(unsigned char code)
{
    co_await writeClient(socksReplyBytes(code));
}

// Reads the request head, checks the login, then prepares either a CONNECT tunnel or a rewritten
// plain request in forward. Failures that still leave a client to talk to are answered here, so
// run() just closes after a false result.
asio::awaitable<bool> ProxySession::httpHandshake(Destination& destination, bool& tunnel, std::string& forward)
{
    auto [error, headEnd] = co_await asio::async_read_until(m_client, asio::dynamic_buffer(m_clientBuffer, kHeaderLimit), "\r\n\r\n", kTupled);
    if (error) {
        // not_found means the buffer reached kHeaderLimit without a blank line; other errors mean
        // the connection itself failed, so no answer is tried.
        if (error == asio::error::not_found)
            co_await writeClient("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        co_return false;
    }
    // The read may have gone past the blank line. Those extra bytes stay in m_clientBuffer and are
    // sent upstream at the start of the relay.
    const std::string head = m_clientBuffer.substr(0, headEnd);
    m_clientBuffer.erase(0, headEnd);
    coretext::HttpHead request;
    if (!coretext::parseHttpHead(head, request)) {
        co_await writeClient("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        co_return false;
    }
    if (m_inbound.requireAuth()) {
        bool authorised = false;
        // Unusable headers are skipped rather than rejected, and one valid credential among
        // several is enough.
        for (const auto& [name, value] : request.headers) {
            if (coretext::lower(name) != "proxy-authorization")
                continue;
            if (coretext::lower(value.substr(0, 6)) != "basic ")
                continue;
            const auto decoded = coretext::base64Decode(value.substr(6));
            if (!decoded)
                continue;
            // Splits at the first colon, so a password may contain colons: "bob:a:b" is user "bob"
            // with password "a:b".
            const auto colon = decoded->find(':');
            if (colon != std::string::npos && accountMatches(decoded->substr(0, colon), decoded->substr(colon + 1)))
                authorised = true;
        }
        if (!authorised) {
            CoreFileLog::instance().write("warning", "inbound " + m_inbound.tag + ": authentication failed for " + m_peer);
            // The connection closes after this answer, so the client has to reconnect to try again
            // with credentials.
            co_await writeClient(kProxyAuthRequired);
            co_return false;
        }
    }
    if (request.method == "CONNECT") {
        tunnel = true;
        // The CONNECT target is an authority without scheme or path, and 443 applies when it names
        // no port.
        if (!splitHostPort(request.target, 443, destination.host, destination.port)) {
            co_await writeClient("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            co_return false;
        }
        co_return true;
    }
    // Plain proxying needs the absolute form; the stand-in forwards the request in origin form and
    // closes after one exchange, which keeps the relay a plain byte pipe.
    if (coretext::lower(request.target.substr(0, 7)) != "http://") {
        co_await writeClient("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        co_return false;
    }
    const std::string rest = request.target.substr(7);
    const auto slash = rest.find('/');
    const std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!splitHostPort(authority, 80, destination.host, destination.port)) {
        co_await writeClient("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        co_return false;
    }
    forward = request.method + " " + path + " " + request.version + "\r\n";
    bool hasHost = false;
    for (const auto& [name, value] : request.headers) {
        const std::string key = coretext::lower(name);
        // These headers concern the hop between client and proxy. Dropping them keeps the proxy
        // credentials from reaching the upstream and leaves the Connection header to the line
        // added at the end.
        if (key == "proxy-authorization" || key == "proxy-connection" || key == "connection" || key == "keep-alive")
            continue;
        hasHost |= key == "host";
        forward += name + ": " + value + "\r\n";
    }
    if (!hasHost)
        forward += "Host: " + authority + "\r\n";
    // Asks the upstream to close after its response, and that end of stream is what lets the
    // download pump finish.
    forward += "Connection: close\r\n\r\n";
    co_return true;
}

// Chooses the outbound first and connects second. The tag and counter are set on success alone, so
// relay() may be called after Outcome::relay and no other result.
asio::awaitable<ProxySession::Outcome> ProxySession::openUpstream(const Destination& destination)
{
    const RouteTable& routes = m_engine->routes();
    asio::error_code parseError;
    const auto literal = asio::ip::make_address(destination.host, parseError);
    std::vector<asio::ip::address> addresses;
    tcp::resolver resolver(m_client.get_executor());
    // Appends to the addresses of the enclosing frame by reference, so it must be awaited here and
    // not spawned. An empty result list counts as failure.
    auto resolve = [&]() -> asio::awaitable<bool> {
        auto [ec, results] = co_await resolver.async_resolve(destination.host, std::to_string(destination.port), kTupled);
        if (ec)
            co_return false;
        for (const auto& entry : results)
            addresses.push_back(entry.endpoint().address());
        co_return !addresses.empty();
    };

    std::string tag;
    // A literal address is its own lookup result and is routed with an empty name, even when the
    // client sent it as a host name.
    if (!parseError) {
        addresses.push_back(literal);
        tag = routes.route({}, addresses);
    } else {
        // A failed lookup is ignored at this point: the name can still match a rule, and the
        // lookup is tried again before connecting.
        if (routes.resolvesFirst())
            co_await resolve();
        tag = routes.route(destination.host, addresses);
        // The second routing pass runs when the name alone matched nothing and no addresses are
        // known yet, so a lookup is spent just where it can change the result.
        if (tag.empty() && routes.resolvesWhenUnmatched() && addresses.empty() && co_await resolve())
            tag = routes.route(destination.host, addresses);
    }
    if (tag.empty())
        tag = m_engine->defaultTag();

    // The pointer stays valid across the waits below, because map entries do not move and
    // swapOutbound() assigns in place. A later setActive() does not redirect this connection.
    const OutboundEntry* outbound = m_engine->outboundFor(tag);
    const std::string target = destination.host + ":" + std::to_string(destination.port);
    if (!outbound) {
        CoreFileLog::instance().write("warning", "route " + target + " -> unknown outbound " + tag);
        co_return Outcome::unknownOutbound;
    }
    // Tested before the lookup below, so a blocked name is not resolved unless routing itself
    // needed its addresses.
    if (outbound->isBlock()) {
        CoreFileLog::instance().write("info", "[" + m_inbound.tag + "] " + m_peer + " -> " + target + " blocked by " + outbound->tag);
        co_return Outcome::blocked;
    }
    if (addresses.empty() && !co_await resolve()) {
        CoreFileLog::instance().write("warning", "[" + m_inbound.tag + "] cannot resolve " + destination.host);
        co_return Outcome::connectFailed;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : addresses)
        endpoints.emplace_back(address, destination.port);

    asio::steady_timer timer(m_client.get_executor());
    timer.expires_after(kConnectTimeout);
    // Whichever finishes first cancels the other. The limit of 10 seconds covers all endpoints
    // together, which are tried in turn until one connects.
    auto result = co_await (asio::async_connect(m_upstream, endpoints, kTupled) || timer.async_wait(kTupled));
    bool connected = false;
    // Index 0 says the connect finished before the timer, not that it succeeded; its error code,
    // the first tuple element, decides that.
    if (result.index() == 0)
        connected = !std::get<0>(std::get<0>(result));
    if (!connected) {
        asio::error_code ignored;
        m_upstream.close(ignored);
        CoreFileLog::instance().write("warning", "[" + m_inbound.tag + "] connect to " + target + " via " + outbound->tag + " failed");
        co_return Outcome::connectFailed;
    }
    // From here on terminateSessions() can find this session by its tag.
    m_outboundTag = outbound->tag;
    m_counter = TrafficCounters::instance().counterFor(m_outboundTag);
    CoreFileLog::instance().write("info", "[" + m_inbound.tag + "] " + m_peer + " -> " + target + " via " + m_outboundTag);
    co_return Outcome::relay;
}

asio::awaitable<void> ProxySession::relay(std::string initialUpload, std::string initialDownload)
{
    // Must be written before the pumps start, otherwise bytes read later from the client could
    // overtake the ones already buffered.
    if (!initialUpload.empty()) {
        auto [ec, n] = co_await asio::async_write(m_upstream, asio::buffer(initialUpload), kTupled);
        if (ec)
            co_return;
        m_counter->upload += static_cast<std::int64_t>(n);
    }
    if (!initialDownload.empty()) {
        auto [ec, n] = co_await asio::async_write(m_client, asio::buffer(initialDownload), kTupled);
        if (ec)
            co_return;
        m_counter->download += static_cast<std::int64_t>(n);
    }
    // The contents were already sent as part of initialUpload; in the plain HTTP case that was a
    // copy, so the original is released here.
    m_clientBuffer.clear();
    // Waits for both directions. Because pump() handles socket errors itself and returns normally,
    // the end of one does not cancel the other, and a half-closed connection can finish its
    // download.
    co_await (pump(m_client, m_upstream, m_counter->upload) && pump(m_upstream, m_client, m_counter->download));
}
