#pragma once

#include <optional>
#include <string>
#include <utility>

// Blocking clients for 127.0.0.1 used by the stand-in core's tests: raw sockets, SOCKS5 and HTTP
// proxy exchanges, written independently of the core's own code.
namespace loopback {
using Credentials = std::optional<std::pair<std::string, std::string>>;

int connectTo(int port);
void applyTimeouts(int fd);
bool sendAll(int fd, const std::string& bytes);
std::string readAll(int fd);
std::string readExact(int fd, std::size_t count);
std::string readHead(int fd);
bool portAcceptsConnections(int port);

struct SocksOutcome {
    int methodReply = -1;  // the server's chosen method, 0xff = none acceptable
    int authReply = -1;    // user/password status, 0 = accepted
    int connectReply = -1; // CONNECT reply code, 0 = succeeded
    std::string response;  // what the destination answered to a GET
};
// A GET of path through a SOCKS5 proxy to host (IPv4 literal or a name sent as a domain) and port.
SocksOutcome socksGet(int proxyPort, const std::string& host, int port, const std::string& path, const Credentials& credentials = std::nullopt);

// A GET in absolute form through an HTTP proxy; answers the whole response.
std::string httpProxyGet(int proxyPort, const std::string& url, const std::string& extraHeaders = {});
// CONNECT to authority, then a GET inside the tunnel; answers the proxy's reply and what followed.
std::string httpConnectGet(int proxyPort, const std::string& authority, const std::string& extraHeaders = {});

std::string basicAuthHeader(const std::string& user, const std::string& pass);
std::string bodyOf(const std::string& response);
}
