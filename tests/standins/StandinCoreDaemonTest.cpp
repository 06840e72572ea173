/*
 * Starts the core's embedded daemon on loopback and talks to it over raw sockets, both as plain
 * HTTP and as a WebSocket. The shared secret reaches the daemon through an environment variable,
 * so a SecretScope has to be in place before coredStart(). The helpers sign requests with the same
 * HMAC scheme the daemon checks and decode the frames it streams back. Traffic totals come from
 * requests sent earlier through the engine's SOCKS port.
 */
#include <chrono>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LoopbackClient.h"
#include "LoopbackHttpServer.h"
#include "StandinCoreFixture.h"

namespace {
const char* kSecret = "daemon-shared-secret";

// Writes the HMAC-SHA256 digest as 64 lowercase hex digits. The "%02x" format keeps leading zeros,
// so byte 0x0a becomes "0a", and pair has room for two digits and the terminator.
std::string hmacHex(const std::string& key, const std::string& message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
        message.size(), digest, &length);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

long long nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The signature covers a version mark, the method, the path and the timestamp, joined by newlines.
// Headers made for one path or time therefore do not fit another. The secret can be overridden to
// produce a wrong signature.
std::string authHeaders(const std::string& path, long long timestamp, const std::string& secret = kSecret)
{
    const std::string ts = std::to_string(timestamp);
    return "X-Cored-Timestamp: " + ts + "\r\nX-Cored-Auth: " + hmacHex(secret, "v1\nGET\n" + path + "\n" + ts) + "\r\n";
}

// Each header in headers must bring its own line ending, because the last "\r\n" here is the blank
// line that closes the head. The request is answered in full once the server closes the
// connection.
std::string get(int port, const std::string& path, const std::string& headers)
{
    const int fd = loopback::connectTo(port);
    loopback::sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    std::string response = loopback::readAll(fd);
    close(fd);
    return response;
}

struct Frame {
    int opcode = -1;
    std::string payload;
};

// Reads one unmasked frame, as a server sends it. If the two header bytes do not arrive, opcode
// stays -1. The bytes 81 7e 01 2c, for example, mean opcode 1 and length mark 126, so the next two
// bytes give the length: 1 * 256 + 44 = 300.
Frame readFrame(int fd)
{
    Frame frame;
    const std::string head = loopback::readExact(fd, 2);
    if (head.size() < 2)
        return frame;
    // Keeps the low four bits; the final-fragment flag is dropped, so fragments are not joined.
    frame.opcode = head[0] & 0x0f;
    std::size_t length = static_cast<unsigned char>(head[1]) & 0x7f;
    if (length == 126) {
        const std::string ext = loopback::readExact(fd, 2);
        length = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
    } else if (length == 127) {
        const std::string ext = loopback::readExact(fd, 8);
        length = 0;
        for (char c : ext)
            length = (length << 8) | static_cast<unsigned char>(c);
    }
    frame.payload = loopback::readExact(fd, length);
    return frame;
}

// Sets the daemon's secret for the next start and puts the previous value back afterwards.
class SecretScope {
public:
    explicit SecretScope(const char* value)
    {
        // The old value is copied into a string because the pointer from getenv() may become
        // invalid once setenv() or unsetenv() runs.
        if (const char* old = std::getenv("KORVALEN_CORED_HMAC_SECRET"))
            m_old = old;
        if (value)
            setenv("KORVALEN_CORED_HMAC_SECRET", value, 1);
        else
            unsetenv("KORVALEN_CORED_HMAC_SECRET");
    }
    ~SecretScope()
    {
        if (m_old)
            setenv("KORVALEN_CORED_HMAC_SECRET", m_old->c_str(), 1);
        else
            unsetenv("KORVALEN_CORED_HMAC_SECRET");
    }

private:
    // Empty when the variable did not exist before, in which case the destructor removes it
    // instead of setting it.
    std::optional<std::string> m_old;
};
}

class StandinCoreDaemonTest : public StandinCoreFixture {
protected:
    // Port 0 leaves the choice to the system; the result is the port actually in use.
    int coredStart() { return m_core->fn<int32_t (*)(uint16_t)>("ozm_cored_start")(0); }
    int coredStop() { return m_core->fn<int32_t (*)()>("ozm_cored_stop")(); }
    int coredPort() { return m_core->fn<int32_t (*)()>("ozm_cored_listening_port")(); }
};

TEST_F(StandinCoreDaemonTest, ListeningPortFollowsStartAndStop)
{
    SecretScope secret(nullptr);
    EXPECT_EQ(coredPort(), -1);
    const int port = coredStart();
    ASSERT_GT(port, 0);
    EXPECT_EQ(coredPort(), port);
    EXPECT_EQ(coredStart(), port) << "a second start reports the running daemon";
    const auto caps = m_core->takeJson(m_core->fn<char* (*)()>("ozm_capabilities")());
    EXPECT_EQ((*caps)["cored"]["running"], true);
    EXPECT_EQ((*caps)["cored"]["listening_port"], port);
    EXPECT_EQ(coredStop(), 0);
    EXPECT_EQ(coredPort(), -1);
    EXPECT_FALSE(loopback::portAcceptsConnections(port));
}

TEST_F(StandinCoreDaemonTest, TrafficApiChecksTheHmacHeaders)
{
    SecretScope secret(kSecret);
    LoopbackHttpServer origin("page");
    startEngine(document(inbounds(), globalRouting()));
    // This request must come before the snapshot, since the byte counts checked below are the ones
    // it produces under tag "d0".
    ASSERT_EQ(loopback::socksGet(m_socksPort, "127.0.0.1", origin.port(), "/").connectReply, 0);
    const int port = coredStart();
    ASSERT_GT(port, 0);
    const std::string path = "/api/v1/traffic";

    struct Case {
        const char* what;
        std::string headers;
        int status;
    };
    const long long now = nowSeconds();
    // The rejected rows each break one thing. The stale row carries a signature that is right for
    // its own timestamp, so its age of 3600 seconds is what gets it refused.
    const std::vector<Case> cases = {
        {"no headers", "", 401},
        {"timestamp only", "X-Cored-Timestamp: " + std::to_string(now) + "\r\n", 401},
        {"wrong secret", authHeaders(path, now, "other-secret"), 401},
        {"signed for the other path", authHeaders("/api/v1/traffic/ws", now), 401},
        {"stale timestamp", authHeaders(path, now - 3600), 401},
        {"correct", authHeaders(path, now), 200},
    };
    for (const auto& c : cases) {
        const std::string response = get(port, path, c.headers);
        EXPECT_EQ(response.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.what << ": " << response;
    }
    const auto snapshot = nlohmann::json::parse(loopback::bodyOf(get(port, path, authHeaders(path, now))));
    EXPECT_NEAR(snapshot["snapshot_at_unix"].get<double>(), static_cast<double>(now), 5.0);
    EXPECT_GT(snapshot["total_download_bytes"].get<long long>(), 0);
    // The one request went out through "d0", so that tag's count has to equal the total.
    EXPECT_EQ(snapshot["per_tag"]["d0"]["download_bytes"], snapshot["total_download_bytes"]);
    // Signed correctly for its own path, so the 404 is about the unknown path and not about the
    // headers.
    EXPECT_EQ(get(port, "/api/v1/other", authHeaders("/api/v1/other", now)).rfind("HTTP/1.1 404", 0), 0u);
}

TEST_F(StandinCoreDaemonTest, WithoutASecretNoHeadersAreNeeded)
{
    SecretScope secret("");
    const int port = coredStart();
    ASSERT_GT(port, 0);
    EXPECT_EQ(get(port, "/api/v1/traffic", "").rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(StandinCoreDaemonTest, WebSocketStreamsSnapshotsAndClosesWith1000OnStop)
{
    SecretScope secret(kSecret);
    // Set before the daemon starts, so that snapshots come quickly enough for a short test.
    m_core->setFault("CORED_WS_INTERVAL_MS", "50");
    const int port = coredStart();
    ASSERT_GT(port, 0);
    const std::string path = "/api/v1/traffic/ws";
    // Stops short of the closing blank line, which lets the caller append the signature headers or
    // end the head without them.
    const std::string handshake = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

    const int unsigned_fd = loopback::connectTo(port);
    loopback::sendAll(unsigned_fd, handshake + "\r\n");
    EXPECT_EQ(loopback::readHead(unsigned_fd).rfind("HTTP/1.1 401", 0), 0u);
    close(unsigned_fd);

    const int fd = loopback::connectTo(port);
    loopback::sendAll(fd, handshake + authHeaders(path, nowSeconds()) + "\r\n");
    const std::string head = loopback::readHead(fd);
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    // The key/accept pair of the WebSocket standard's own example.
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    for (int i = 0; i < 2; ++i) {
        const Frame frame = readFrame(fd);
        ASSERT_EQ(frame.opcode, 1);
        // With exceptions turned off, bad JSON gives a discarded value that fails the is_object()
        // check and prints the payload instead of throwing.
        const auto snapshot = nlohmann::json::parse(frame.payload, nullptr, false);
        EXPECT_TRUE(snapshot.is_object() && snapshot.contains("per_tag") && snapshot.contains("snapshot_at_unix")) << frame.payload;
    }
    EXPECT_EQ(coredStop(), 0);
    Frame frame;
    // Snapshots already sent before the stop may still be waiting in the socket, so up to 20
    // frames are read until the close frame, opcode 8, turns up.
    for (int i = 0; i < 20 && frame.opcode != 8; ++i)
        frame = readFrame(fd);
    ASSERT_EQ(frame.opcode, 8);
    ASSERT_EQ(frame.payload.size(), 2u);
    // A close payload starts with its status code, high byte first: 03 e8 is 3 * 256 + 232 = 1000.
    // The size of 2 means that no reason text follows.
    EXPECT_EQ((static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]), 1000);
    close(fd);
}
