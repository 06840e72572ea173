/*
 * Moves a reply's body into a shared buffer each time the reply signals news, and stops for good
 * once the cap would be passed.
 */
#include "backend/http/CappedReplyBody.h"

#include <QNetworkReply>

#include "foundation/AwaitLatch.h"

CappedReplyBody::CappedReplyBody(QNetworkReply* reply, qint64 cap, AwaitLatch* done)
    : m_reply(reply), m_cap(cap), m_done(done), m_state(std::make_shared<State>())
{
    // Captures the shared state and not this, so the handler does not depend on this object's
    // lifetime; the connections end with done, their context object.
    const auto onBytes = [reply, cap, state = m_state, done] { drain(reply, cap, *state, done); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, done, onBytes);
    QObject::connect(reply, &QIODevice::readyRead, done, onBytes);
    QObject::connect(reply, &QNetworkReply::finished, done, &AwaitLatch::set);
}

void CappedReplyBody::readRest() { drain(m_reply, m_cap, *m_state, m_done); }

void CappedReplyBody::drain(QNetworkReply* reply, qint64 cap, State& state, AwaitLatch* done)
{
    if (state.overCap)
        return;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    // With a cap of 100, 80 bytes held and 30 waiting make 110, so the 30 stay unread. Without a
    // length header announced is 0 and only the sum decides.
    if (announced > cap || state.bytes.size() + reply->bytesAvailable() > cap) {
        state.overCap = true;
        done->set();
        return;
    }
    state.bytes.append(reply->readAll());
}
