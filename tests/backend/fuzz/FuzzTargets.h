#pragma once

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QLocalSocket>
#include <QStringList>

#include <QCoroTask>

#include "backend/account/AccountErrors.h"
#include "backend/account/DeviceRecords.h"
#include "backend/account/QuickLoginLink.h"
#include "backend/account/UserInfo.h"
#include "backend/http/NameResolver.h"
#include "backend/http/SocketReader.h"
#include "backend/provider/AirportConfig.h"
#include "backend/query/CryptoService.h"
#include "backend/query/EncryptedHttpClient.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/InstanceLock.h"
#include "foundation/Json.h"

// One input of each fuzz target; the fuzzers call them and backend_tests replays their corpora through them.
namespace fuzzing {

// Byte 0 chooses HEAD or not, byte 1 the size of the slices in which the rest arrives. Reads responses until one
// fails; every read must end (the stream ends after the last slice) and nothing may grow past its cap.
inline void responseReader(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    const bool head = data[0] & 1;
    const size_t slice = size_t(data[1]) + 1;
    const QByteArray stream(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    SocketReader reader;
    bool finished = false;
    int responses = 0;
    auto readAll = [&]() -> QCoro::Task<void> {
        try {
            for (; responses < 64; ++responses) {
                const RawResponse r = co_await reader.readResponse(head);
                if (r.body.size() > SocketReader::bodyCap || r.statusCode < 0)
                    std::abort();
            }
        } catch (const std::exception&) {
        }
        finished = true;
    };
    // A waiting read resumes through a posted event, as it would from the event loop.
    const auto deliver = [] { QCoreApplication::sendPostedEvents(); };
    auto task = readAll();
    for (qsizetype at = 0; at < stream.size() && !finished; at += qsizetype(slice)) {
        reader.onData(stream.mid(at, qsizetype(slice)));
        deliver();
    }
    reader.onDone();
    for (int i = 0; i < 4 && !finished; ++i)
        deliver();
    if (!finished)
        std::abort();  // a read that never ends once the stream is over
}

inline void dnsAnswer(const uint8_t* data, size_t size)
{
    const QByteArray reply(reinterpret_cast<const char*>(data), qsizetype(size));
    const QStringList addresses = NameResolver::parseAnswer(reply);
    for (const QString& a : addresses) {
        QHostAddress parsed;
        if (!parsed.setAddress(a) || parsed.protocol() != QAbstractSocket::IPv4Protocol)
            std::abort();
    }
    if (QStringList(addresses).removeDuplicates() != 0)
        std::abort();
    // The same bytes as a host name: a query is either refused or well formed.
    const QByteArray query = NameResolver::buildQuery(QString::fromLatin1(reply), 1);
    if (!query.isEmpty() && (query.size() > 12 + 255 + 4 || query.at(query.size() - 5) != '\0'))
        std::abort();
}

// The bytes as the JSON value they spell, or as a text when they spell none: a reader meets both.
inline Json jsonOf(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (std::optional<Json> parsed = json::parse(text))
        return std::move(*parsed);
    return Json(QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString());
}

// The query envelope as the client opens a reply. Byte 0 even: the rest is the outer body as sent. Byte 0
// odd: the rest is the inner reply, sealed, signed and dated now under the client's key, so the fuzzer
// reaches the inner JSON too. Every reply opens or is refused with a named error; a correctly sealed reply
// always opens, to what was sealed.
inline void queryEnvelope(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    static const QByteArray key(32, '\x5a');
    static const CryptoService crypto = [] {
        CryptoService c;
        c.setMasterKey(key);
        return c;
    }();
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    QString body;
    if (data[0] & 1) {
        const EncryptedPayload sealed = crypto.encrypt(rest);
        const QString ed = QString::fromLatin1(sealed.ciphertext.toBase64());
        const QString iv = QString::fromLatin1(sealed.iv.toBase64());
        const QString tag = QString::fromLatin1(sealed.tag.toBase64());
        const qint64 now = Clock::nowUs() / 1'000'000;
        Json outer = Json::object();
        outer["code"] = 0;
        outer["encrypted_data"] = json::utf8(ed);
        outer["iv"] = json::utf8(iv);
        outer["tag"] = json::utf8(tag);
        outer["timestamp"] = now;
        outer["signature"] = json::utf8(EncryptedHttpClient::signatureFor(key, ed, iv, tag, now));
        body = QString::fromUtf8(json::toBytes(outer));
    } else {
        body = QString::fromUtf8(rest);
    }
    // As the client opens a reply: the outer object, its code, then the checked and decrypted inner text.
    const std::optional<Json> outer = json::parse(body);
    if (!outer || !outer->is_object())
        return;
    if (const auto code = outer->find("code"); code != outer->end() && code->is_number() && *code != 0)
        return;
    std::optional<Json> inner;
    try {
        inner = json::parse(EncryptedHttpClient::decryptResponse(*outer, crypto, key));
    } catch (const AppError&) {
        // a refused reply: missing or mistyped fields, an expired date, a signature or tag that does not match
        if ((data[0] & 1) && QString::fromUtf8(rest).toUtf8() == rest)
            std::abort();  // a text sealed as the backend seals it always opens
        return;
    }
    if (data[0] & 1) {
        const std::optional<Json> sealed = json::parse(rest);
        if (sealed.has_value() != inner.has_value() || (sealed && *sealed != *inner))
            std::abort();  // what opens is what was sealed
    }
}

// The readers of the backend's replies (user info, the heartbeat, the device list, the bootstrap
// configuration): any JSON value is read or refused with a named error, and a configuration read writes
// back to one that reads as equal.
inline void replyReaders(const uint8_t* data, size_t size)
{
    const Json value = jsonOf(data, size);
    const auto named = [](auto&& read) {
        try {
            read();
        } catch (const AppError&) {
        }
    };
    named([&] { UserInfo::fromMap(value); });
    named([&] { HeartbeatResult::fromReply(value); });
    named([&] { DeviceListResult::fromReply(value); });
    named([&] {
        const AirportConfig config = AirportConfig::fromJson(value);
        if (AirportConfig::fromJson(config.toJson()) != config)
            std::abort();
    });
}

// Quick-login links and the texts a QR code carries: read into a link or refused with the named error.
inline void quickLoginLink(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const QuickLoginLink link = QuickLoginLink::parse(text);
        if (!QuickLoginLink::isQuickLoginLink(QuickLoginLink::toUri(text)))
            std::abort();  // only a link of the client's own scheme and actions is read
        (void)link;
    } catch (const QuickLoginException&) {
    }
}

// How deep a document nests, counted without recursing (the point is that nothing here may recurse deeply).
inline int nestingOf(const Json& root)
{
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> open{{&root, 1}};
    while (!open.empty()) {
        const auto [value, depth] = open.back();
        open.pop_back();
        if (!value->is_structured())
            continue;
        deepest = std::max(deepest, depth);
        for (const Json& member : *value)
            open.emplace_back(&member, depth + 1);
    }
    return deepest;
}

// A reply nested as deep as the input says: bytes 0 and 1 give the number of levels (up to 65,535), byte 2
// their kind (arrays, objects or both by turns), the rest is what lies at the bottom. The reply is read by the
// one reading entry and then handled as the client handles a reply (copied, written out, compared, opened as
// the query's inner reply): a document deeper than the limit is refused, one within it survives all of that.
inline void deepReply(const uint8_t* data, size_t size)
{
    if (size < 3)
        return;
    const int levels = int(data[0]) << 8 | int(data[1]);
    const int kind = data[2] % 3;
    const std::string_view core(reinterpret_cast<const char*>(data + 3), size - 3);
    std::string text;
    text.reserve(size_t(levels) * 6 + core.size());
    for (int i = 0; i < levels; ++i)
        text += kind == 0 || (kind == 2 && i % 2) ? "[" : "{\"a\":";
    text += core.empty() ? std::string_view("0") : core;
    for (int i = levels - 1; i >= 0; --i)
        text += kind == 0 || (kind == 2 && i % 2) ? "]" : "}";
    const std::optional<Json> parsed = json::parse(std::string_view(text));
    if (json::nestsDeeperThan(text, json::kMaxDepth)) {
        if (parsed)
            std::abort();  // a document past the limit is never given out
        return;
    }
    if (!parsed)
        return;
    if (nestingOf(*parsed) > json::kMaxDepth)
        std::abort();
    const Json copy = *parsed;
    const std::string written = json::toStd(copy);
    const std::optional<Json> again = json::parse(std::string_view(written));
    if (!again || *again != copy)
        std::abort();  // what is written out reads back as itself
    // The same text as the inner reply of a sealed answer.
    std::string sealedInput(1, '\x01');
    sealedInput += text;
    queryEnvelope(reinterpret_cast<const uint8_t*>(sealedInput.data()), sealedInput.size());
}

// A second start's line on the single-instance socket: byte 0 gives the size of the slices the peer writes
// the rest in. The running instance takes at most one link per connection, only a link of the client's own
// scheme and never longer than a line may be, drops a peer whose line does not end within the limit, and the
// link it takes is read as a quick-login link or refused with the named error.
inline void instanceLine(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    static InstanceLock lock(QStringLiteral("vabrix-fuzz-line-%1").arg(QCoreApplication::applicationPid()));
    static const bool held = lock.acquireOrForward(QString());
    if (!held)
        std::abort();
    QStringList links;
    const QMetaObject::Connection taken = QObject::connect(&lock, &InstanceLock::linkReceived, [&links](const QString& link) {
        links << link;
    });
    const size_t slice = size_t(data[0]) * 64 + 1;
    const QByteArray line(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    {
        QLocalSocket peer;
        peer.connectToServer(QStringLiteral("vabrix-fuzz-line-%1").arg(QCoreApplication::applicationPid()));
        if (!peer.waitForConnected(1000))
            std::abort();
        for (qsizetype at = 0; at < line.size() && peer.state() == QLocalSocket::ConnectedState; at += qsizetype(slice)) {
            peer.write(line.mid(at, qsizetype(slice)));
            peer.flush();
            for (int i = 0; i < 3; ++i)
                QCoreApplication::processEvents();
        }
        for (int i = 0; i < 20 && links.isEmpty(); ++i)
            QCoreApplication::processEvents();
        peer.abort();
    }
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QObject::disconnect(taken);
    if (links.size() > 1)
        std::abort();
    for (const QString& link : links) {
        if (!link.isEmpty() && !link.startsWith(QLatin1String("korvalenx://"), Qt::CaseInsensitive))
            std::abort();
        // Each byte read is at most one character of the link (a stray byte becomes one replacement character).
        if (link.size() > 8192 + 2)
            std::abort();
        const QByteArray bytes = link.toUtf8();
        quickLoginLink(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
    }
}

}  // namespace fuzzing
