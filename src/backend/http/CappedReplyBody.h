#pragma once

#include <memory>

#include <QByteArray>

class AwaitLatch;
class QNetworkReply;

// Takes a platform reply's body off it as it arrives and keeps at most `cap` bytes. An answer that
// announces more, or sends more, is not read further: `overCap` is set and `done` fires, so neither the
// reply's buffer (give it a read buffer size) nor this one grows past the cap. `done` also fires when the
// reply finishes. It is woken from the reply's signals: the caller aborts and deletes the reply only after
// its wait on `done`, never from inside one of them.
class CappedReplyBody {
public:
    CappedReplyBody(QNetworkReply* reply, qint64 cap, AwaitLatch* done);

    bool overCap() const { return m_state->overCap; }
    // Reads what arrived with the end of the reply (unless the cap was passed).
    void readRest();
    QByteArray& bytes() { return m_state->bytes; }

private:
    struct State {
        QByteArray bytes;
        bool overCap = false;
    };
    static void drain(QNetworkReply* reply, qint64 cap, State& state, AwaitLatch* done);

    QNetworkReply* m_reply;
    qint64 m_cap;
    AwaitLatch* m_done;
    std::shared_ptr<State> m_state;
};
