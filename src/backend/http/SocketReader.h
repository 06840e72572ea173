#pragma once

#include <exception>
#include <map>

#include <QBasicTimer>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include "backend/http/BodyLimits.h"

class QAbstractSocket;
class SocketError;
class TimeoutError;

// One HTTP/1.1 response as it came off the wire: no content coding undone.
struct RawResponse {
    int statusCode = 0;
    std::map<QString, QString> headers;  // lower-case name -> value; a repeated header keeps its last value
    QByteArray body;
    bool keepAlive = false;
};

// Owns the receive buffer of one client connection and frames HTTP/1.1 responses out of it. Bytes that arrive
// between two requests stay buffered; every read is capped, and each overrun or truncation is a FormatError with a
// fixed text (the client recognises some of them again as a stale kept-alive connection). It never closes the socket.
class SocketReader : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype headCap = 65'536;
    static constexpr qsizetype lineCap = 8'192;
    static constexpr int maxTrailerLines = 64;
    static constexpr qint64 bodyCap = bodyLimits::kResponseBody;

    // Without a socket the reader is fed through onData/onDone/onError alone (tests, fuzzing).
    explicit SocketReader(QAbstractSocket* socket = nullptr, QObject* parent = nullptr);

    void start();
    void onData(const QByteArray& bytes);
    void onDone();
    void onError(std::exception_ptr error);

    bool isDone() const { return m_done; }
    bool hasError() const { return bool(m_error); }
    qsizetype buffered() const { return m_buffer.size(); }
    // Bytes taken off the socket since the reader started: a request can tell whether any answer arrived.
    qint64 received() const { return m_received; }

    // How long a response may take. Until its head is complete every wait for more bytes gives up (a TimeoutError)
    // once `answerBy` passes: the wait for the answer. From then on the body may take longer, as long as it keeps
    // coming: a wait gives up after `idleMs` without a byte (none when negative), and any wait once `wholeBy` passes,
    // so a body that trickles endlessly still ends.
    struct Limits {
        QDeadlineTimer answerBy{QDeadlineTimer::Forever};
        int idleMs = -1;
        QDeadlineTimer wholeBy{QDeadlineTimer::Forever};
    };
    void setLimits(const Limits& limits) { m_limits = limits; }
    // One limit for the whole response, head and body alike.
    void setDeadline(QDeadlineTimer deadline) { m_limits = Limits{deadline, -1, deadline}; }
    // True once the head of the response being read is complete and its body is on its way.
    bool readingBody() const { return m_readingBody; }

    // `co_await waitForData()`: more bytes, the end of the stream, a stream error (thrown) or the wait's limit
    // (a TimeoutError). Bytes from the socket resume the waiting read at once, inside the socket's signal; the
    // end of the stream, an error and the limit resume it through the event loop.
    class DataWait {
    public:
        explicit DataWait(SocketReader* reader) : m_reader(reader) {}
        DataWait(DataWait&&) = default;  // only before it is awaited (g++ 12 moves awaiters into the frame)
        DataWait& operator=(const DataWait&) = delete;
        ~DataWait();
        bool await_ready();
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume();

    private:
        SocketReader* m_reader;
        qint64 m_remaining = -1;  // the wait's limit in milliseconds, none when negative
        bool m_idleBound = false;
        bool m_suspended = false;
    };
    DataWait waitForData() { return DataWait(this); }
    qsizetype indexOf(const QByteArray& needle, qsizetype from = 0) const { return m_buffer.indexOf(needle, from); }
    QCoro::Task<QByteArray> readUntil(QByteArray delimiter, qsizetype cap);
    QCoro::Task<QByteArray> readExact(qsizetype n);
    QCoro::Task<QByteArray> readChunked();
    QCoro::Task<QByteArray> readToClose();
    // A reply to HEAD carries no body whatever its head announces.
    QCoro::Task<RawResponse> readResponse(bool headRequest = false);

    static SocketError errorOf(const QAbstractSocket& socket);

Q_SIGNALS:
    void progressed();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    QByteArray take(qsizetype n);
    TimeoutError timedOut(bool idleBound) const;
    // Resumes the read waiting for bytes, if any: at once, or through the event loop (once however often it
    // is asked before the loop gets there).
    void wake();
    void wakeLater(bool timedOut = false);
    void armWaitTimer();

    QPointer<QAbstractSocket> m_socket;
    QByteArray m_buffer;
    qint64 m_received = 0;
    bool m_started = false;
    bool m_done = false;
    std::exception_ptr m_error;
    Limits m_limits;
    bool m_readingBody = false;
    qint64 m_responseStart = 0;  // m_received where the response being read began

    // The read waiting for bytes. One timer serves every wait: it runs to the earliest time a wait may end and
    // is left running between waits (a wait that may end later finds it set early, and the timer, at its end,
    // runs on to that wait's end), so that a wait costs no timer of its own.
    std::coroutine_handle<> m_waiting;
    quint64 m_waitNumber = 0;    // counts the waits: a queued wake meant for an earlier one finds nothing
    QDeadlineTimer m_waitEnd;
    bool m_waitTimedOut = false;
    bool m_wakeQueued = false;
    QBasicTimer m_waitTimer;
    QDeadlineTimer m_waitTimerDue;
};
