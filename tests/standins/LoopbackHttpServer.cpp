/*
 * Binds a listening socket to loopback in the constructor and serves connections one at a time on
 * a background thread until the destructor raises the stop flag. The thread stores each head under
 * the mutex that requestHeads() also takes, so a test can fetch a copy while serving goes on.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LoopbackClient.h"

LoopbackHttpServer::LoopbackHttpServer(std::string body)
    : m_body(std::move(body))
{
    m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below reads back its choice.
    address.sin_port = 0;
    bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_listenFd, 16);
    socklen_t length = sizeof address;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // The thread has to be joined before the close, because serve() still polls this descriptor.
    m_stop = true;
    m_thread.join();
    close(m_listenFd);
}

std::vector<std::string> LoopbackHttpServer::requestHeads() const
{
    std::lock_guard lock(m_mutex);
    return m_heads;
}

void LoopbackHttpServer::serve()
{
    while (!m_stop) {
        pollfd waiting{m_listenFd, POLLIN, 0};
        // The 50 ms limit makes the loop look at m_stop again even when nobody connects.
        if (poll(&waiting, 1, 50) <= 0)
            continue;
        const int fd = accept(m_listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        loopback::applyTimeouts(fd);
        const std::string head = loopback::readHead(fd);
        {
            std::lock_guard lock(m_mutex);
            m_heads.push_back(head);
        }
        if (!head.empty()) {
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                + std::to_string(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body;
            loopback::sendAll(fd, reply);
        }
        shutdown(fd, SHUT_WR);
        loopback::readAll(fd); // wait for the peer to finish before closing
        close(fd);
    }
}
