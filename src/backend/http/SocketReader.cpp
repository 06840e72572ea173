/*
 * Turns the bytes a socket delivers into HTTP/1.x responses, by coroutines that read from one
 * shared buffer. Socket signals append to the buffer and wake the waiting read; the read looks at
 * the buffer again and either takes its part or waits once more through DataWait. There is room
 * for one waiting read at a time, since a single handle is kept. readResponse drives the rest:
 * head first, then a body that is chunked, of known length or ended by the close. start() must
 * have run for data to arrive, and time limits, a closed stream and socket errors all reach the
 * read as exceptions or as m_done.
 */
#include "backend/http/SocketReader.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <QAbstractSocket>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTimerEvent>

#include "backend/http/HttpErrors.h"

namespace {

const QByteArray kCrLf = QByteArrayLiteral("\r\n");
const QByteArray kHeadEnd = QByteArrayLiteral("\r\n\r\n");

// Qt reports most socket failures by text; the client's classifiers want the operating system's code.
std::optional<int> osCodeOf(QAbstractSocket::SocketError error, const QString& text)
{
    const QString t = text.toLower();
    // The kind of error decides first. The text is searched only for kinds without a code of their
    // own: a general network error reading "Network unreachable" falls through to 101.
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return 111;
    case QAbstractSocket::RemoteHostClosedError: return 104;
    case QAbstractSocket::SocketTimeoutError: return 110;
    case QAbstractSocket::SocketAccessError: return 13;
    case QAbstractSocket::SocketAddressNotAvailableError: return 99;
    case QAbstractSocket::AddressInUseError: return 98;
    default: break;
    }
    if (t.contains("network unreachable") || t.contains("network is unreachable"))
        return 101;
    if (t.contains("host unreachable") || t.contains("host is unreachable"))
        return 113;
    if (t.contains("address is not available") || t.contains("assign requested address"))
        return 99;
    if (t.contains("network is down"))
        return 100;
    if (t.contains("timed out"))
        return 110;
    if (t.contains("reset by peer"))
        return 104;
    return std::nullopt;
}

// These three keep malformed framing, an oversized body and an early end apart by exception type.
// Being noreturn, they let the code after a failed check rely on the checked value.
[[noreturn]] void framing(const QString& message) { throw FormatError(message); }
[[noreturn]] void tooLarge(const QString& message) { throw BodyTooLargeError(message); }
[[noreturn]] void cutShort(const QString& message) { throw BodyCutShortError(message); }

// A decimal number with an optional sign, as a whole; nothing on overflow or stray characters.
std::optional<qint64> parseSigned(const QString& text, int base)
{
    // The base is 16 for chunk sizes and 10 for Content-Length. A negative number is returned as
    // such, so callers must refuse it themselves.
    if (text.isEmpty())
        return std::nullopt;
    qsizetype i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    // A sign alone is not a number.
    if (i >= text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // Tested before multiplying, so the value cannot overflow. In base 10, 922337203685477580
        // may still take a 7, which gives the largest qint64, but not an 8.
        if (digit >= base || value > (std::numeric_limits<qint64>::max() - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return negative ? -value : value;
}

// The six characters that \s stands for in the status-line pattern; the two must agree for the
// quick path to give the same result.
bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A status line that begins "HTTP/<digits>[.<digits>] <digits>": its version and status texts, exactly what
// the status-line pattern finds in it (its leftmost match starts at the line's start). Any other line is
// left to the pattern.
std::optional<std::pair<QByteArrayView, QByteArrayView>> plainStatusLine(QByteArrayView line)
{
    // For "HTTP/1.1 200 OK" the version runs from 5 to 8 and the status from 9 to 12, giving "1.1"
    // and "200". The views point into the line, so its bytes must outlive them.
    if (!line.startsWith(QByteArrayView("HTTP/")))
        return std::nullopt;
    qsizetype i = 5;
    const qsizetype versionBegin = i;
    while (i < line.size() && isDigit(line[i]))
        ++i;
    if (i == versionBegin)
        return std::nullopt;
    if (i < line.size() && line[i] == '.') {
        ++i;
        while (i < line.size() && isDigit(line[i]))
            ++i;
    }
    const qsizetype versionEnd = i;
    while (i < line.size() && isRegexSpace(line[i]))
        ++i;
    if (i == versionEnd)
        return std::nullopt;
    const qsizetype statusBegin = i;
    while (i < line.size() && isDigit(line[i]))
        ++i;
    if (i == statusBegin)
        return std::nullopt;
    return std::pair(line.sliced(versionBegin, versionEnd - versionBegin), line.sliced(statusBegin, i - statusBegin));
}

}  // namespace

SocketReader::SocketReader(QAbstractSocket* socket, QObject* parent) : QObject(parent), m_socket(socket) {}

SocketError SocketReader::errorOf(const QAbstractSocket& socket)
{
    const QString text = socket.errorString();
    return SocketError(text, osCodeOf(socket.error(), text), socket.peerAddress().toString(), socket.peerPort());
}

// Connects the handlers first and then catches up with what happened before: bytes that already
// arrived and a socket that already closed raise no new signal.
void SocketReader::start()
{
    if (m_started || !m_socket)
        return;
    m_started = true;
    QAbstractSocket* socket = m_socket;
    connect(socket, &QIODevice::readyRead, this, [this] {
        if (!m_socket)
            return;
        // Read straight into the buffer: a body of megabytes read through a chunk of its own each time would
        // be copied once more, into freshly mapped memory, on the interface thread.
        const qint64 available = m_socket->bytesAvailable();
        if (available <= 0)
            return;
        // Grows the buffer by what is available and trims it to what was read: 100 bytes held, 50
        // available and 30 read makes 150, then 130. A failed read brings it back to 100.
        const qsizetype at = m_buffer.size();
        m_buffer.resize(at + qsizetype(available));
        const qint64 got = m_socket->read(m_buffer.data() + at, available);
        m_buffer.resize(at + qsizetype(std::max<qint64>(got, 0)));
        if (got <= 0)
            return;
        m_received += got;
        // Emitted before wake(), because the resumed read may destroy this reader.
        Q_EMIT progressed();
        wake();
    });
    connect(socket, &QAbstractSocket::disconnected, this, &SocketReader::onDone);
    connect(socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (!m_socket)
            return;
        // A peer that closes (or resets) the stream ends a close-delimited body; it is not a failure of the stream.
        if (error == QAbstractSocket::RemoteHostClosedError) {
            onDone();
            return;
        }
        // The error is captured at once, with the socket's text and peer as they are now; the
        // waiting read rethrows it later.
        onError(std::make_exception_ptr(errorOf(*m_socket)));
    });
    if (socket->bytesAvailable() > 0)
        onData(socket->readAll());
    if (socket->state() == QAbstractSocket::UnconnectedState)
        onDone();
}

void SocketReader::onData(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    m_received += bytes.size();
    m_buffer.append(bytes);
    Q_EMIT progressed();
    wake();
}

void SocketReader::onDone()
{
    // Takes in the bytes still held by the socket before marking the end, so that a response sent
    // just before the close is not reported as cut short.
    if (m_socket && m_socket->bytesAvailable() > 0) {
        const QByteArray rest = m_socket->readAll();
        m_received += rest.size();
        m_buffer.append(rest);
    }
    m_done = true;
    Q_EMIT progressed();
    // The read resumes from the event loop and not inside the socket's own signal, since it may
    // drop the connection while the socket is still emitting.
    wakeLater();
}

void SocketReader::onError(std::exception_ptr error)
{
    m_done = true;
    // The first error is kept. A disconnected signal that follows runs onDone, which leaves it in
    // place.
    if (!m_error)
        m_error = error;
    Q_EMIT progressed();
    wakeLater();
}

// The byte counts start at m_responseStart, so they include the response's head.
TimeoutError SocketReader::timedOut(bool idleBound) const
{
    if (!m_readingBody)
        return TimeoutError(QStringLiteral("no response data within the request's time limit"));
    if (idleBound)
        return TimeoutError(QStringLiteral("the response stalled: no data for %1 ms (%2 bytes of it received)")
                                .arg(m_limits.idleMs)
                                .arg(m_received - m_responseStart));
    return TimeoutError(QStringLiteral("the response body did not complete within the request's time limit (%1 bytes of it received)")
                            .arg(m_received - m_responseStart));
}

bool SocketReader::DataWait::await_ready()
{
    SocketReader& r = *m_reader;
    if (r.m_error || r.m_done)
        return true;
    // Before the head is complete the answer's own limit holds; once the body streams, the silence allowed
    // between two pieces of it and the limit of the whole read.
    qint64 remaining = r.m_readingBody ? r.m_limits.wholeBy.remainingTime() : r.m_limits.answerBy.remainingTime();
    // A negative remaining time means no limit. With 20,000 ms of silence allowed and 120,000 ms
    // left in all, the idle limit ends the wait; with 5,000 ms left, the whole limit does. A
    // negative idleMs switches the idle limit off.
    m_idleBound = r.m_readingBody && r.m_limits.idleMs >= 0 && (remaining < 0 || r.m_limits.idleMs < remaining);
    if (m_idleBound)
        remaining = r.m_limits.idleMs;
    m_remaining = remaining;
    // With no time left the coroutine does not suspend, and await_resume throws the time-out
    // directly.
    return remaining == 0;
}

void SocketReader::DataWait::await_suspend(std::coroutine_handle<> handle)
{
    SocketReader& r = *m_reader;
    r.m_waiting = handle;
    // A new number for each wait lets a wake-up queued for an earlier one be recognised and
    // ignored.
    ++r.m_waitNumber;
    r.m_waitTimedOut = false;
    r.m_waitEnd = m_remaining < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(m_remaining, Qt::PreciseTimer);
    m_suspended = true;
    r.armWaitTimer();
}

void SocketReader::DataWait::await_resume()
{
    SocketReader& r = *m_reader;
    if (!m_suspended) {
        if (r.m_error)
            std::rethrow_exception(r.m_error);
        // A closed stream is no exception here: the read returns to its loop, tests m_done and
        // decides whether the bytes it has are enough.
        if (r.m_done)
            return;
        throw r.timedOut(m_idleBound);  // no time left to wait
    }
    m_suspended = false;
    // Tested before the error: once the timer has marked this wait, the time-out stands even if
    // bytes or an error arrive before the queued wake-up runs.
    if (std::exchange(r.m_waitTimedOut, false))
        throw r.timedOut(m_idleBound);
    if (r.m_error)
        std::rethrow_exception(r.m_error);
}

SocketReader::DataWait::~DataWait()
{
    // A coroutine dropped while it waited: nothing resumes it any more.
    if (m_suspended)
        m_reader->m_waiting = {};
}

// The handle is cleared before resuming, because the resumed read may wait again at once and store
// a new one.
void SocketReader::wake()
{
    // The last thing its caller does: the read that resumes may end with this reader's connection.
    if (m_waiting)
        std::exchange(m_waiting, {}).resume();
}

void SocketReader::wakeLater(bool timedOut)
{
    if (!m_waiting)
        return;
    if (timedOut)
        m_waitTimedOut = true;
    // The reader is the call's context, so a queued wake-up is dropped if the reader goes first.
    // If an error and a close both queue one for wait 7, the first resumes it; the second finds no
    // wait, or wait 8, and does nothing.
    QMetaObject::invokeMethod(this, [this, wait = m_waitNumber] {
        if (m_waiting && wait == m_waitNumber)
            wake();
    }, Qt::QueuedConnection);
}

void SocketReader::armWaitTimer()
{
    if (m_waitEnd.isForever())
        return;
    // A timer due earlier is left running and moved on when it fires. With a 20,000 ms limit and
    // pieces arriving all the time, it fires at 20,000; if the current wait ends at 23,000, it is
    // set for the 3,000 left. A steady stream therefore does not restart it for each piece.
    if (m_waitTimer.isActive() && m_waitTimerDue.deadlineNSecs() <= m_waitEnd.deadlineNSecs())
        return;
    m_waitTimerDue = m_waitEnd;
    // Rounded up: the timer never ends a wait before its time.
    const qint64 ms = (std::max<qint64>(0, m_waitEnd.remainingTimeNSecs()) + 999'999) / 1'000'000;
    m_waitTimer.start(int(std::min<qint64>(ms, std::numeric_limits<int>::max())), Qt::PreciseTimer, this);
}

void SocketReader::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_waitTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_waitTimer.stop();
    // Nobody is waiting any more, or the time-out is already queued.
    if (!m_waiting || m_waitTimedOut)
        return;
    if (m_waitEnd.hasExpired())
        wakeLater(true);
    else
        armWaitTimer();  // set for an earlier wait: on to this one's end
}

QByteArray SocketReader::take(qsizetype n)
{
    // Taking everything hands over the buffer itself without a copy. Otherwise the front is copied
    // and the rest stays for the next read.
    if (n >= m_buffer.size()) {
        QByteArray all;
        all.swap(m_buffer);
        return all;
    }
    QByteArray front = m_buffer.first(n);
    m_buffer.remove(0, n);
    return front;
}

QCoro::Task<QByteArray> SocketReader::readUntil(QByteArray delimiter, qsizetype cap)
{
    qsizetype from = 0;
    for (;;) {
        const qsizetype p = m_buffer.indexOf(delimiter, from);
        if (p >= 0) {
            // The cap counts the bytes before the delimiter: with a cap of 10, a delimiter at 10
            // passes and one at 11 fails.
            if (p > cap)
                framing(QStringLiteral("HTTP response framing: readUntil delimiter found at %1 bytes which exceeds the %2-byte prefix cap")
                            .arg(p)
                            .arg(cap));
            co_return take(p + delimiter.size());
        }
        if (m_buffer.size() > cap)
            framing(QStringLiteral("HTTP response framing: readUntil exceeded %1 bytes before delimiter (have %2); refusing to grow")
                        .arg(cap)
                        .arg(m_buffer.size()));
        // Tested only after the search, so a delimiter in the last bytes before the close still
        // counts.
        if (m_done)
            cutShort(QStringLiteral("HTTP response framing: socket closed before delimiter"));
        // Only the tail can still complete a match with bytes yet to come.
        from = std::max<qsizetype>(0, m_buffer.size() - delimiter.size() + 1);
        co_await waitForData();
    }
}

QCoro::Task<QByteArray> SocketReader::readExact(qsizetype n)
{
    // Room for the whole body at once (its length was checked against the cap): a body of megabytes that
    // grows as it arrives is copied again at every growth.
    if (n > m_buffer.capacity())
        m_buffer.reserve(n);
    while (m_buffer.size() < n) {
        // A closed stream matters only while bytes are missing; a body that is already complete in
        // the buffer is still returned.
        if (m_done)
            cutShort(QStringLiteral("HTTP response framing: socket closed after %1/%2 bytes").arg(m_buffer.size()).arg(n));
        co_await waitForData();
    }
    co_return take(n);
}

QCoro::Task<QByteArray> SocketReader::readToClose()
{
    const auto overCap = [this] {
        if (m_buffer.size() > bodyCap)
            tooLarge(QStringLiteral("Body exceeded %1 bytes (close-delimited)").arg(bodyCap));
    };
    // The close is the regular end of this body. The cap is tested before each wait, to stop a
    // body that keeps growing, and once more after the loop for bytes that came with the close.
    while (!m_done) {
        overCap();
        co_await waitForData();
    }
    overCap();
    co_return take(m_buffer.size());
}

QCoro::Task<QByteArray> SocketReader::readChunked()
{
    // Kept as a named local because a coroutine lambda reaches its captures through the closure
    // object, which must live until each call has finished.
    const auto readLine = [this]() -> QCoro::Task<QString> {
        QByteArray line = co_await readUntil(kCrLf, lineCap);
        line.chop(2);
        for (const char c : line) {
            if (static_cast<unsigned char>(c) > 127)
                framing(QStringLiteral("Chunked encoding: non-ASCII byte in size or trailer line"));
        }
        co_return QString::fromLatin1(line);
    };

    QByteArray body;
    for (;;) {
        const QString line = co_await readLine();
        // An extension after the size is ignored: "1a;name=value" gives "1a", a chunk of 26 bytes.
        const qsizetype semi = line.indexOf(';');
        const QString sizeText = (semi >= 0 ? line.left(semi) : line).trimmed();
        if (sizeText.isEmpty())
            framing(QStringLiteral("Chunked encoding: empty size line"));
        const auto size = parseSigned(sizeText, 16);
        if (!size || *size < 0)
            framing(QStringLiteral("Chunked encoding: bad chunk size \"%1\"").arg(sizeText));
        if (*size == 0) {
            // Trailer lines after the last chunk are read and dropped up to the empty line, so
            // that they are not taken for the start of the next response on a kept-alive
            // connection.
            for (int i = 0; i < maxTrailerLines; ++i) {
                if ((co_await readLine()).isEmpty())
                    break;
            }
            co_return body;
        }
        if (body.size() + *size > bodyCap)
            tooLarge(QStringLiteral("Chunked body would exceed cap %1 (have %2, +%3 requested)").arg(bodyCap).arg(body.size()).arg(*size));
        body.append(co_await readExact(qsizetype(*size)));
        // The line end after the data is not part of the chunk size: in "5\r\nhello\r\n" the 5
        // covers "hello" only.
        const QByteArray end = co_await readExact(2);
        if (end != kCrLf)
            framing(QStringLiteral("Chunked encoding: missing CRLF after chunk data"));
    }
}

QCoro::Task<RawResponse> SocketReader::readResponse(bool headRequest)
{
    static const QRegularExpression statusLine(QStringLiteral("HTTP/(\\d+\\.?\\d*)\\s+(\\d+)"));

    // Bytes already in the buffer belong to this response: with 500 received and 20 of them
    // unread, it starts at 480.
    m_responseStart = m_received - m_buffer.size();
    for (;;) {
        // Reset for each head, so the wait after an interim reply is again bound by the answer's
        // limit.
        m_readingBody = false;
        QByteArray headBytes = co_await readUntil(kHeadEnd, headCap);
        headBytes.chop(4);
        // The head's lines, read in place (Latin-1: one character a byte).
        const QByteArrayView head(headBytes);
        qsizetype lineEnd = head.indexOf(QByteArrayView("\r\n"));
        const QByteArrayView firstBytes = lineEnd < 0 ? head : head.first(lineEnd);
        QString version;
        int status = 0;
        bool statusOk = false;
        if (const auto quick = plainStatusLine(firstBytes)) {
            version = QString::fromLatin1(quick->first);
            // The conversion also fails for a number too large for an int, which is then refused
            // as an invalid status line.
            status = quick->second.toInt(&statusOk);
        } else {
            const QString first = QString::fromLatin1(firstBytes);
            const auto match = statusLine.match(first);
            status = match.hasMatch() ? match.captured(2).toInt(&statusOk) : 0;
            version = match.captured(1);
        }
        if (!statusOk)
            framing("Invalid HTTP status line: " + QString::fromLatin1(firstBytes));

        RawResponse response;
        response.statusCode = status;
        // lineEnd is the end of the line before, so the status line is skipped and a head without
        // headers does not enter the loop. The final line has no line end left after the chop and
        // runs to the end of the head.
        while (lineEnd >= 0) {
            const qsizetype begin = lineEnd + 2;
            lineEnd = head.indexOf(QByteArrayView("\r\n"), begin);
            const QByteArrayView line = head.sliced(begin, (lineEnd < 0 ? head.size() : lineEnd) - begin);
            const qsizetype colon = line.indexOf(':');
            // A line without a colon or without a name is ignored; lineEnd has already moved on,
            // so the loop still advances.
            if (colon <= 0)
                continue;
            // A repeated header replaces the earlier value.
            response.headers[QString::fromLatin1(line.first(colon)).trimmed().toLower()] =
                QString::fromLatin1(line.sliced(colon + 1)).trimmed();
        }

        const auto header = [&response](const char* name) -> std::optional<QString> {
            const auto it = response.headers.find(QString::fromLatin1(name));
            if (it == response.headers.end())
                return std::nullopt;
            return it->second;
        };

        const QString connection = header("connection").value_or(QString()).toLower();
        bool close = connection == QLatin1String("close");
        // The header may be a list, and close wins wherever it stands: "keep-alive, close" ends
        // the connection.
        for (const QString& part : connection.split(','))
            close = close || part.trimmed() == QLatin1String("close");
        if (close)
            response.keepAlive = false;
        else if (!version.startsWith(QLatin1String("1.0")))
            response.keepAlive = true;
        else
            response.keepAlive = connection.contains(QLatin1String("keep-alive"));

        // An interim reply precedes the real one on the same connection; taking it as final would leave the real
        // reply in the buffer for whoever reuses the connection next. 101 switches protocols and ends HTTP here.
        if (status >= 100 && status <= 199 && status != 101)
            continue;
        if (status == 101) {
            response.keepAlive = false;
            co_return response;
        }
        // These responses carry no body even when they state a Content-Length, as a 304 may;
        // reading one would wait for bytes that do not come.
        if (status == 204 || status == 304 || headRequest)
            co_return response;
        // From here DataWait applies the idle and whole limits instead of the answer's.
        m_readingBody = true;

        const QString te = header("transfer-encoding").value_or(QString()).toLower();
        const auto cl = header("content-length");
        const bool chunked = te.contains(QLatin1String("chunked"));
        if (chunked && cl)
            framing(QString::fromUtf8("HTTP response has both Transfer-Encoding: chunked AND Content-Length — RFC 7230 §3.3.3 rule 3 "
                                      "(possible smuggling); refusing to parse"));
        if (chunked) {
            response.body = co_await readChunked();
        } else if (!cl) {
            // Without a length only the close marks the end, so the connection cannot be kept for
            // another request.
            response.body = co_await readToClose();
            response.keepAlive = false;
        } else {
            const auto n = parseSigned(cl->trimmed(), 10);
            if (!n || *n < 0)
                framing("Invalid Content-Length: " + *cl);
            // Refused before readExact, which reserves the full length at once.
            if (*n > bodyCap)
                tooLarge(QStringLiteral("Content-Length %1 exceeds cap %2").arg(*n).arg(bodyCap));
            if (*n > 0)
                response.body = co_await readExact(qsizetype(*n));
        }
        m_readingBody = false;
        co_return response;
    }
}
