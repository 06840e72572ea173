#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <QCoroTask>

#include "backend/http/RhttpClient.h"
#include "foundation/Errors.h"
#include "subscription/CompactOutbound.h"
#include "subscription/CoreConfigBuilder.h"
#include "subscription/LanListen.h"
#include "subscription/RoutingRules.h"
#include "subscription/SubscriptionContent.h"
#include "subscription/SubscriptionService.h"

// One input of each subscription fuzz target; the fuzzers call them and subscription_tests replays their
// corpora through them.
namespace subscriptionFuzzing {

// Any text parses without crashing; every node it gives either builds its outbound entry and tag or fails
// with the builder's own named error, and the list kept holds exactly the nodes that build.
inline void subscriptionText(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qsizetype refused = 0;
    const QList<ServerNode> all = subscriptionContent::parseSubscriptionContent(text);
    for (const ServerNode& node : all) {
        try {
            const OutboundWithTag built = compactOutboundWithTag(node);
            if (!built.tag.startsWith("p_") || built.tag.size() != 18)
                std::abort();
        } catch (const AppError&) {
            ++refused;  // a node whose entry cannot be built
        }
    }
    // The list the client keeps: every node with its tag, the refused ones marked and counted (a node that
    // also needs an option its entry cannot carry counts under that reason).
    const subscriptionContent::ContentReading reading = subscriptionContent::readNodes(text);
    if (reading.nodes.size() != all.size() || reading.unbuildable > refused)
        std::abort();
    for (const ServerNode& node : reading.nodes)
        if (!node.outboundTagMemo.get())
            std::abort();
}

// Any bytes either decode to a set that writes back to a blob decoding to the same lists, or fail with
// a named error; nothing reserves memory the input does not hold.
inline void rlrbBlob(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    std::optional<RoutingRules> rules;
    try {
        rules = RoutingRules::fromBinary(bytes);
    } catch (const std::exception&) {
        return;
    }
    std::optional<RoutingRules> again;
    try {
        again = RoutingRules::fromBinary(rules->toBinary());
    } catch (const InvalidArgumentError&) {
        return;  // a stored list the writer refuses (an entry over its length limit) cannot round-trip
    }
    if (again->directDomains() != rules->directDomains() || again->directIps() != rules->directIps()
        || again->blockDomains() != rules->blockDomains() || again->proxyDomains() != rules->proxyDomains()
        || again->version() != rules->version() || again->airportId() != rules->airportId())
        std::abort();
}

// The core configuration writer over what a subscription and the backend give it. Byte 0 holds the switches
// (intranet DNS, rule mode, local proxy, LAN listener), bytes 1 to 4 the two ports; the rest is split at the
// first zero byte into a subscription text and the backend's h2 profiles. For each of the first nodes the
// document is built or refused with a named error; a built one has the core's sections in their order,
// writes out as text the one reading entry takes back as the same document.
inline void coreConfigWriter(const uint8_t* data, size_t size)
{
    if (size < 5)
        return;
    const uint8_t flags = data[0];
    const int socksPort = 1024 + (int(data[1]) << 8 | int(data[2])) % 64512;
    const int httpPort = 1024 + (int(data[3]) << 8 | int(data[4])) % 64512;
    const std::string_view rest(reinterpret_cast<const char*>(data + 5), size - 5);
    const size_t cut = rest.find('\0');
    const std::string_view subscription = rest.substr(0, cut);
    std::optional<QString> h2;
    if (cut != std::string_view::npos) {
        const std::string_view profiles = rest.substr(cut + 1);
        h2 = QString::fromUtf8(profiles.data(), qsizetype(profiles.size()));
    }
    std::optional<LanListen> lan;
    if (flags & 8)
        lan = LanListen{QStringLiteral("0.0.0.0"), QStringLiteral("u"), QStringLiteral("p")};
    const RouteMode mode = (flags & 2) ? RouteMode::rule : RouteMode::global;
    const std::optional<RoutingRules> rules = (flags & 16)
        ? std::optional<RoutingRules>(RoutingRules(QStringLiteral("1"), QStringLiteral("a"), QDateTime::fromSecsSinceEpoch(0),
                                                   {QStringLiteral("direct.example")}, {QStringLiteral("10.0.0.0/8")},
                                                   {QStringLiteral("block.example")}, {QStringLiteral("proxy.example")}))
        : std::nullopt;
    const QList<ServerNode> nodes = subscriptionContent::parseSubscriptionContent(subscription);
    for (qsizetype i = 0; i < nodes.size() && i < 4; ++i) {
        Json document;
        try {
            document = CoreConfigBuilder::buildConfigDocument(flags & 1, flags & 2, h2, httpPort, lan, flags & 4, nodes[i], mode,
                                                              rules, socksPort);
        } catch (const AppError&) {
            continue;  // a node or a setting the writer refuses, by name
        }
        if (!document.is_object())
            std::abort();
        const char* order[] = {"L", "D", "I", "O", "R", "P"};
        auto key = document.begin();
        for (const char* expected : order) {
            if (key == document.end() || key.key() != expected)
                std::abort();
            ++key;
        }
        const std::string written = json::toStd(document);
        const std::optional<Json> again = json::parse(std::string_view(written));
        if (!again || *again != document)
            std::abort();
    }
}

// The download of a stored subscription URL against a peer that answers with the input: the input split at
// zero bytes into up to eight answers, given out one per request in turn (redirects to the peer itself
// among them, by their Location), every connection closed once its answer is out. The download ends, under
// its shortened limits, with a body only from a 200, a mark of a 304 or a 429, or a failure it names; a
// body it gives is read into nodes as the fetch reads it.
inline void storedUrlDownload(const uint8_t* data, size_t size)
{
    QList<QByteArray> answers = QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\0');
    while (answers.size() > 8)
        answers.removeLast();
    QTcpServer peer;
    if (!peer.listen(QHostAddress::LocalHost))
        std::abort();
    int next = 0;
    QObject::connect(&peer, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = peer.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            auto request = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket, request] {
                *request += socket->readAll();
                if (!request->contains("\r\n\r\n"))
                    return;
                request->clear();
                if (next < answers.size())
                    socket->write(answers.at(next++));
                socket->flush();
                socket->disconnectFromHost();
            });
        }
    });
    RhttpClient::Options options;  // every limit short: a fuzzer's input must end in milliseconds
    options.getTimeoutMs = 300;
    options.bodyIdleTimeoutMs = 200;
    options.transferTimeoutMs = 600;
    options.connectTimeoutMs = 200;
    options.transientRetryBaseMs = 1;
    // Declared before the client, so it runs once the client is gone: the sockets the client closed wait for
    // deferred deletion, and no event loop turns after the last input.
    const auto deleteClosedSockets = qScopeGuard([] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); });
    RhttpClient http(options);
    SubscriptionService::Services services;
    services.http = &http;
    SubscriptionService service(services, [](const QUrl&) { return false; });
    const QString url = QStringLiteral("http://127.0.0.1:%1/sub").arg(peer.serverPort());
    const SubscriptionDownloadResult result = QCoro::waitFor(service.downloadDirect(url, QStringLiteral("\"e1\"")));
    const int outcomes = int(result.body.has_value()) + int(result.notModified) + int(result.rateLimited) + int(result.failure.has_value());
    if (outcomes > 1)
        std::abort();
    if (result.body) {
        if (result.body->isEmpty())
            std::abort();  // a 200 with nothing in it is no subscription
        (void)subscriptionContent::readNodes(std::string_view(result.body->constData(), size_t(result.body->size())));
    }
}

}  // namespace subscriptionFuzzing
