#include "LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace loopback {

// Five seconds for each direction. A receive that times out returns -1, which the readers below
// treat as the end of the data, so a silent peer cannot hang them.
void applyTimeouts(int fd)
{
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Returns a connected socket that the caller must close, or -1 after closing it here.
int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    applyTimeouts(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool portAcceptsConnections(int port)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// One send() may take only part of the data, so the loop continues from what was accepted.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the process.
bool sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes, so a peer that keeps the connection open costs the full receive
// timeout.
std::string readAll(int fd)
{
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string readExact(int fd, std::size_t count)
{
    std::string out;
    char buffer[512];
    while (out.size() < count) {
        // Never asks for more than is still wanted, so later bytes stay in the socket for the next
        // reader. For a count of 600 it asks for 512 first and, if they all arrive, for 88 next.
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Reads byte by byte to stop exactly after the blank line; a larger read could swallow the first
// bytes that follow the head. The size limit ends a head that never finishes.
std::string readHead(int fd)
{
    std::string out;
    char c;
    while (out.size() < 65536) {
        const ssize_t n = recv(fd, &c, 1, 0);
        if (n <= 0)
            return out;
        out += c;
        if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0)
            return out;
    }
    return out;
}

SocksOutcome socksGet(int proxyPort, const std::string& host, int port, const std::string& path, const Credentials& credentials)
{
    SocksOutcome outcome;
    const int fd = connectTo(proxyPort);
    if (fd < 0)
        return outcome;
    // SOCKS5 greeting: version 5, one method offered, which is 2 for user and password or 0 for
    // none. It is built from single characters because a string literal would end at the zero
    // byte.
    std::string greeting{'\x05', '\x01', credentials ? '\x02' : '\x00'};
    sendAll(fd, greeting);
    const std::string method = readExact(fd, 2);
    if (method.size() == 2)
        outcome.methodReply = static_cast<unsigned char>(method[1]);
    if (outcome.methodReply == 0x02 && credentials) {
        // Version 1, then name and password, each after a one-byte length, so neither may exceed
        // 255 bytes.
        std::string auth{'\x01'};
        auth += static_cast<char>(credentials->first.size());
        auth += credentials->first;
        auth += static_cast<char>(credentials->second.size());
        auth += credentials->second;
        sendAll(fd, auth);
        const std::string status = readExact(fd, 2);
        if (status.size() == 2)
            outcome.authReply = static_cast<unsigned char>(status[1]);
        if (outcome.authReply != 0) {
            close(fd);
            return outcome;
        }
    } else if (outcome.methodReply != 0x00) {
        close(fd);
        return outcome;
    }
    std::string request{'\x05', '\x01', '\x00'};
    in_addr literal{};
    // An IPv4 literal goes out as address type 1 with its four bytes, already in network order.
    // Anything else goes out as type 3, a length byte and the name, which leaves resolving to the
    // proxy.
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(&literal), 4);
    } else {
        request += '\x03';
        request += static_cast<char>(host.size());
        request += host;
    }
    // High byte first: port 8080 is 0x1F90 and goes out as 1F, 90.
    request += static_cast<char>((port >> 8) & 0xff);
    request += static_cast<char>(port & 0xff);
    sendAll(fd, request);
    // Ten bytes are a reply with an IPv4 address: four of header, four of address, two of port.
    const std::string reply = readExact(fd, 10);
    if (reply.size() >= 2)
        outcome.connectReply = static_cast<unsigned char>(reply[1]);
    if (outcome.connectReply == 0) {
        sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        outcome.response = readAll(fd);
    }
    close(fd);
    return outcome;
}

std::string httpProxyGet(int proxyPort, const std::string& url, const std::string& extraHeaders)
{
    const int fd = connectTo(proxyPort);
    if (fd < 0)
        return {};
    const auto hostStart = url.find("://") + 3;
    const std::string host = url.substr(hostStart, url.find('/', hostStart) - hostStart);
    // A proxy expects the whole URL in the request line. Each line in extraHeaders must bring its
    // own line end.
    sendAll(fd, "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders + "Proxy-Connection: keep-alive\r\n\r\n");
    std::string response = readAll(fd);
    close(fd);
    return response;
}

std::string httpConnectGet(int proxyPort, const std::string& authority, const std::string& extraHeaders)
{
    const int fd = connectTo(proxyPort);
    if (fd < 0)
        return {};
    sendAll(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + extraHeaders + "\r\n");
    // Only the head is read here, because the tunnel carries the next request once the proxy has
    // answered 200.
    std::string response = readHead(fd);
    if (response.rfind("HTTP/1.1 200", 0) == 0) {
        sendAll(fd, "GET /tunnelled HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
        response += readAll(fd);
    } else {
        response += readAll(fd);
    }
    close(fd);
    return response;
}

std::string basicAuthHeader(const std::string& user, const std::string& pass)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string input = user + ":" + pass;
    std::string out;
    std::size_t i = 0;
    // Three bytes become four characters of six bits each: "a:b" gives "YTpi".
    for (; i + 2 < input.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(input[i]) << 16) | (static_cast<unsigned char>(input[i + 1]) << 8)
            | static_cast<unsigned char>(input[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left gives two characters and two signs of padding, so a final "c" becomes "Yw==";
    // two bytes left, such as "cd", give "Y2Q=".
    if (i + 1 == input.size()) {
        const unsigned v = static_cast<unsigned char>(input[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == input.size()) {
        const unsigned v = (static_cast<unsigned char>(input[i]) << 16) | (static_cast<unsigned char>(input[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return "Proxy-Authorization: Basic " + out + "\r\n";
}

std::string bodyOf(const std::string& response)
{
    // Splits at the last blank line, so for a tunnelled answer the proxy's own head is skipped
    // along with the inner one.
    const auto split = response.rfind("\r\n\r\n");
    return split == std::string::npos ? std::string() : response.substr(split + 4);
}

}
