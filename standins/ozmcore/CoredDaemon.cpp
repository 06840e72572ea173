/*
 * Serves traffic counters over HTTP on the loopback address, either as one JSON reply or as a
 * WebSocket stream of snapshots. start() opens the acceptor, and acceptNext() spawns one serve()
 * coroutine per connection, which checks the request, replies and, after an upgrade, hands over to
 * streamTraffic(). There a writer and a reader run side by side and talk through the fields of the
 * shared Connection. start() and stop() go through IoThread::runSync, and the coroutines are
 * spawned on that IoThread's context. A generation number separates the accept handlers of one run
 * from those of the next.
 */
#include "CoredDaemon.h"

#include <array>
#include <chrono>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "CoreFileLog.h"
#include "CoreText.h"
#include "FaultSwitches.h"
#include "IoThread.h"
#include "TrafficCounters.h"

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
// Makes every awaited operation return its error code as the first tuple element instead of
// throwing, so a lost peer is handled by an ordinary if.
constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);
constexpr long long kClockSkewSeconds = 300;
const std::string kTrafficPath = "/api/v1/traffic";
const std::string kStreamPath = "/api/v1/traffic/ws";

// Content-Length counts the bytes of the body, and Connection: close matches serve(), which
// handles one request per connection.
std::string response(int status, const std::string& reason, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string errorBody(const std::string& error, const std::string& reason)
{
    return nlohmann::json{{"error", error}, {"reason", reason}}.dump();
}

// Builds one complete, unmasked WebSocket frame. The length takes one byte below 126, otherwise a
// marker of 126 or 127 followed by 2 or 8 bytes, highest first. A payload of 300 bytes gives 126,
// 0x01, 0x2c.
std::string frame(unsigned char opcode, const std::string& payload)
{
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xffff) {
        out += static_cast<char>(126);
        out += static_cast<char>((payload.size() >> 8) & 0xff);
        out += static_cast<char>(payload.size() & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
    }
    return out + payload;
}

std::string closeFrame(unsigned code)
{
    // The code travels as two bytes, high one first: 1000 becomes 0x03 0xe8.
    return frame(0x8, std::string{static_cast<char>((code >> 8) & 0xff), static_cast<char>(code & 0xff)});
}
}

// The timer takes its executor from the member socket, because the parameter s has been moved from
// by then. The member socket therefore has to be initialised before wake.
CoredDaemon::Connection::Connection(tcp::socket s)
    : socket(std::move(s))
    , wake(socket.get_executor())
{
}

CoredDaemon& CoredDaemon::instance()
{
    // The object is never deleted, so handlers that still run during process exit do not meet a
    // destroyed daemon.
    static CoredDaemon* daemon = new CoredDaemon;
    return *daemon;
}

nlohmann::json CoredDaemon::snapshot()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Whole milliseconds are divided by 1000.0 to keep the fraction: 1500 ms becomes 1.5.
    const double seconds = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) / 1000.0;
    // Starting from object() makes an empty set of tags appear as {} rather than null.
    nlohmann::json perTag = nlohmann::json::object();
    for (const auto& [tag, totals] : TrafficCounters::instance().perTag())
        perTag[tag] = {{"upload_bytes", totals.upload}, {"download_bytes", totals.download}};
    const auto totals = TrafficCounters::instance().totals();
    return {{"snapshot_at_unix", seconds}, {"total_upload_bytes", totals.upload}, {"total_download_bytes", totals.download},
        {"per_tag", perTag}};
}

// Returns the port in use, or a negative code with the reason in error when the bind fails. The
// error pointer may be null.
int CoredDaemon::start(int port, std::string* error)
{
    if (auto code = FaultSwitches::value("CORED_START_FAIL")) {
        if (error)
            *error = "cored: start refused (injected failure)";
        return static_cast<int>(FaultSwitches::number("CORED_START_FAIL", -1));
    }
    return IoThread::instance().runSync([&]() -> int {
        // A second start while listening changes nothing and returns the existing port, even if
        // another one was asked for.
        if (m_acceptor)
            return m_port.load();
        // The secret is read on each actual start, so a changed environment variable takes effect
        // only after a stop and a new start.
        const char* secret = std::getenv("KORVALEN_CORED_HMAC_SECRET");
        m_secret = secret ? secret : "";
        asio::error_code ec;
        // The acceptor stays local until it listens. If a step fails, the later ones are skipped,
        // m_acceptor remains null and start can be tried again.
        auto acceptor = std::make_unique<tcp::acceptor>(IoThread::instance().context());
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
        acceptor->open(endpoint.protocol(), ec);
        if (!ec)
            acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor->bind(endpoint, ec);
        if (!ec)
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            if (error)
                *error = "cored: bind 127.0.0.1:" + std::to_string(port) + " failed: " + ec.message();
            return -1;
        }
        m_acceptor = std::move(acceptor);
        // The port is read back from the socket because port 0 lets the system choose one.
        m_port = m_acceptor->local_endpoint().port();
        acceptNext(++m_generation);
        CoreFileLog::instance().write("info", "cored listening on 127.0.0.1:" + std::to_string(m_port.load())
                + (m_secret.empty() ? " (no auth)" : " (hmac auth)"));
        return m_port.load();
    });
}

// Accepts one connection and then re-arms itself with the same generation, which forms the accept
// loop.
void CoredDaemon::acceptNext(std::uint64_t generation)
{
    m_acceptor->async_accept([this, generation](const asio::error_code& ec, tcp::socket socket) {
        // A handler queued before a stop may run after the next start, when m_acceptor is set
        // again; only the generation tells them apart. If a run used 5, stop makes it 6 and the
        // next start 7, so the handler carrying 5 ends here.
        if (ec || generation != m_generation || !m_acceptor)
            return;
        auto connection = std::make_shared<Connection>(std::move(socket));
        // The list holds weak pointers, so it does not keep connections alive; the serve()
        // coroutine owns the shared one. Entries of finished connections are swept out at each
        // accept.
        m_connections.push_back(connection);
        std::erase_if(m_connections, [](const auto& weak) { return weak.expired(); });
        asio::co_spawn(IoThread::instance().context(), serve(connection, m_secret), asio::detached);
        acceptNext(generation);
    });
}

// Ends listening and asks open streams to finish, without waiting for their close frames. Calling
// it when nothing is listening returns 0.
int CoredDaemon::stop()
{
    return IoThread::instance().runSync([&]() -> int {
        if (!m_acceptor)
            return 0;
        asio::error_code ignored;
        m_acceptor->close(ignored);
        m_acceptor.reset();
        ++m_generation;
        for (auto& weak : m_connections) {
            if (auto connection = weak.lock()) {
                // The flag must be set before the timer is cancelled, so that the writer finds it
                // when it wakes and leaves its loop.
                connection->closing = true;
                connection->wake.cancel();
            }
        }
        m_connections.clear();
        m_port = -1;
        CoreFileLog::instance().write("info", "cored stopped");
        return 0;
    });
}

// Returns an empty string when the request may pass, otherwise the reason that serve() logs and
// puts in the 401 body. Without a configured secret the headers are not looked at.
std::string CoredDaemon::authFailure(const std::string& secret, const std::string& path,
    const std::optional<std::string>& timestamp, const std::optional<std::string>& signature)
{
    if (secret.empty())
        return {};
    if (!timestamp)
        return "missing X-Cored-Timestamp";
    long long seconds = 0;
    try {
        std::size_t used = 0;
        seconds = std::stoll(*timestamp, &used);
        // std::stoll stops at the first non-digit, so "123abc" would pass as 123; comparing the
        // used count, 3 of 6, rejects it. Text without a number, or one out of range, throws and
        // lands in the catch.
        if (used != timestamp->size())
            return "malformed X-Cored-Timestamp";
    } catch (...) {
        return "malformed X-Cored-Timestamp";
    }
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Both ends of the window are included: at 1000 the accepted stamps run from 700 to 1300.
    if (seconds < now - kClockSkewSeconds || seconds > now + kClockSkewSeconds)
        return "X-Cored-Timestamp outside the allowed window";
    if (!signature)
        return "missing X-Cored-Auth";
    // The client must sign these four lines exactly, with the path as serve() passes it, without a
    // query, and the timestamp as the text it sent. GET can be fixed here because serve() has
    // already turned other methods away.
    const std::string expected = coretext::hmacSha256Hex(secret, "v1\nGET\n" + path + "\n" + *timestamp);
    if (!coretext::constantTimeEquals(coretext::lower(*signature), expected))
        return "bad X-Cored-Auth signature";
    return {};
}

asio::awaitable<void> CoredDaemon::serve(std::shared_ptr<Connection> connection, std::string secret)
{
    std::string buffer;
    // The head is limited to 16 KiB. A longer one, or a peer that leaves early, ends as an error,
    // and the connection is dropped without a reply.
    auto [error, headEnd] = co_await asio::async_read_until(connection->socket, asio::dynamic_buffer(buffer, 16 * 1024), "\r\n\r\n", kTupled);
    coretext::HttpHead request;
    std::string reply;
    bool upgrade = false;
    if (error) {
        co_return;
    } else if (!coretext::parseHttpHead(buffer.substr(0, headEnd), request)) {
        // headEnd counts up to and including the blank line, while the buffer may hold bytes read
        // past it, hence the substr.
        reply = response(400, "Bad Request", errorBody("bad_request", "malformed request"));
    } else {
        // Without a '?' find returns npos, and substr then yields the whole target.
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (path != kTrafficPath && path != kStreamPath) {
            reply = response(404, "Not Found", errorBody("not_found", path));
        } else if (request.method != "GET") {
            reply = response(405, "Method Not Allowed", errorBody("method_not_allowed", request.method));
        } else if (auto failure = authFailure(secret, path, request.header("X-Cored-Timestamp"), request.header("X-Cored-Auth"));
                   !failure.empty()) {
            CoreFileLog::instance().write("warning", "cored: rejected " + path + ": " + failure);
            reply = response(401, "Unauthorized", errorBody("unauthorized", failure));
        } else if (path == kTrafficPath) {
            reply = response(200, "OK", snapshot().dump());
        } else {
            const auto key = request.header("Sec-WebSocket-Key");
            const auto upgradeHeader = request.header("Upgrade");
            if (!key || !upgradeHeader || coretext::lower(*upgradeHeader) != "websocket") {
                reply = response(426, "Upgrade Required", errorBody("upgrade_required", "WebSocket handshake expected"));
            } else {
                // The accept value is the base64 of the raw SHA-1 bytes, not of their hex form.
                // The GUID is fixed by the WebSocket protocol, and clients refuse the handshake if
                // the result differs.
                const std::string accept = coretext::base64Encode(coretext::sha1(*key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
                reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                    + accept + "\r\n\r\n";
                upgrade = true;
            }
        }
    }
    // Streaming starts only after the whole 101 reply is written, so no frame can precede the
    // handshake.
    auto [writeError, written] = co_await asio::async_write(connection->socket, asio::buffer(reply), kTupled);
    if (!writeError && upgrade)
        co_await streamTraffic(connection);
    asio::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
}

asio::awaitable<void> CoredDaemon::streamTraffic(std::shared_ptr<Connection> connection)
{
    // The || operator finishes when either half returns: it cancels the other and waits for it to
    // end. No other write is then pending, so the close frame below cannot mix with a snapshot.
    co_await (writeFrames(connection) || readFrames(connection));
    if (!connection->socket.is_open())
        co_return;
    // Either the daemon is stopping (graceful 1000 tells the client to fall back to polling) or the peer
    // sent its close frame, which is answered in kind.
    co_await asio::async_write(connection->socket, asio::buffer(closeFrame(1000)), kTupled);
}

// The only writer while the stream runs. readFrames() leaves pongs in the connection's fields
// instead of sending them, since two overlapping writes on one socket could interleave their
// bytes.
asio::awaitable<void> CoredDaemon::writeFrames(std::shared_ptr<Connection> connection)
{
    const auto interval = std::chrono::milliseconds(FaultSwitches::number("CORED_WS_INTERVAL_MS", 1000));
    while (!connection->closing) {
        if (connection->pongDue) {
            // Cleared before the write suspends, so a ping that arrives meanwhile can set it
            // again.
            connection->pongDue = false;
            auto [ec, n] = co_await asio::async_write(connection->socket, asio::buffer(frame(0xA, connection->pendingPong)), kTupled);
            if (ec)
                co_return;
        }
        // The temporary frame lives until the co_await completes, as both belong to one full
        // expression; the buffer only points at it.
        auto [ec, n] = co_await asio::async_write(connection->socket, asio::buffer(frame(0x1, snapshot().dump())), kTupled);
        if (ec)
            co_return;
        // A stop during the write finds no timer wait to cancel, so the flag is checked again
        // before a new wait begins.
        if (connection->closing)
            break;
        connection->wake.expires_after(interval);
        // The result is ignored because expiry and cancellation both lead back to the loop
        // condition. A ping therefore brings its pong and an extra snapshot ahead of the interval.
        co_await connection->wake.async_wait(kTupled);
    }
}

// Reads client frames one at a time. Returning for any reason also ends the writer, through the ||
// in streamTraffic().
asio::awaitable<void> CoredDaemon::readFrames(std::shared_ptr<Connection> connection)
{
    for (;;) {
        std::vector<unsigned char> header(14);
        auto [e1, n1] = co_await asio::async_read(connection->socket, asio::buffer(header.data(), 2), kTupled);
        if (e1) {
            connection->peerClosed = true;
            co_return;
        }
        const unsigned opcode = header[0] & 0x0f;
        const bool masked = (header[1] & 0x80) != 0;
        std::uint64_t length = header[1] & 0x7f;
        if (length == 126 || length == 127) {
            const std::size_t extra = length == 126 ? 2 : 8;
            auto [e2, n2] = co_await asio::async_read(connection->socket, asio::buffer(header.data() + 2, extra), kTupled);
            if (e2)
                co_return;
            length = 0;
            // The extended length arrives highest byte first: 0x01 0x2c gives 1 * 256 + 44 = 300.
            for (std::size_t i = 0; i < extra; ++i)
                length = (length << 8) | header[2 + i];
        }
        // The shift binds tighter than the comparison, so the limit is 1048576 bytes. It is tested
        // before the payload is allocated.
        if (length > 1 << 20)
            co_return;
        std::vector<unsigned char> mask(4);
        if (masked) {
            auto [e3, n3] = co_await asio::async_read(connection->socket, asio::buffer(mask), kTupled);
            if (e3)
                co_return;
        }
        std::string payload(static_cast<std::size_t>(length), '\0');
        if (length > 0) {
            auto [e4, n4] = co_await asio::async_read(connection->socket, asio::buffer(payload), kTupled);
            if (e4)
                co_return;
        }
        // The four mask bytes repeat over the payload, so byte 4 uses mask[0] again.
        if (masked)
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        if (opcode == 0x8) {
            connection->peerClosed = true;
            co_return;
        }
        // Other opcodes are ignored, but their payload has already been read, which keeps the next
        // read at a frame boundary. The payload is stored before the wake-up because a pong must
        // echo it.
        if (opcode == 0x9) {
            connection->pendingPong = payload;
            connection->pongDue = true;
            connection->wake.cancel();
        }
    }
}
