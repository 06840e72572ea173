#pragma once

#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>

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

}  // namespace fuzzing
