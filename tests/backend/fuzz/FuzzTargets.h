#pragma once

#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>

#include <QCoroTask>

#include "backend/http/NameResolver.h"
#include "backend/http/SocketReader.h"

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

}  // namespace fuzzing
