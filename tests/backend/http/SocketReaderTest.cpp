/*
 * Drives SocketReader without a socket: the tests push bytes, end of stream or an error in through
 * onData, onDone and onError, and await the task from readResponse. Most go through readFrom,
 * which buffers the whole input before reading starts; the later ones use a reader directly to
 * control the timing or to inspect what stays buffered. Outcomes travel as a variant of response
 * or error text, so success and failure can be compared in the same way. Together they pin down
 * how a response is framed, when the connection may be reused, and which bytes are left for the
 * next response.
 */
#include <gtest/gtest.h>

#include <variant>

#include "HttpTestPeers.h"
#include "common/TestSupport.h"
#include "backend/http/HttpErrors.h"
#include "backend/http/SocketReader.h"

namespace {

// Feeds the bytes (and, when asked, the end of the stream) and reads one response: the response or the error text.
std::variant<RawResponse, QString> readOne(SocketReader& reader, bool headRequest = false)
{
    // Turning the exception into text lets a table compare type and message in one string, such as
    // "FormatException: Invalid HTTP status line: garbage".
    try {
        return awaitTask(reader.readResponse(headRequest));
    } catch (const std::exception& e) {
        return errorText(e);
    }
}

// Pass closed = false to show that a response is complete by its own framing: the reader is then
// never told that the stream ended, so it cannot lean on that to finish.
std::variant<RawResponse, QString> readFrom(const QByteArray& bytes, bool closed = true)
{
    SocketReader reader;
    reader.onData(bytes);
    if (closed)
        reader.onDone();
    return readOne(reader);
}

// An unexpected response gives a null string, which equals none of the expected texts, so the
// comparison in the caller fails instead of std::get throwing.
QString errorOf(const std::variant<RawResponse, QString>& r) { return std::holds_alternative<QString>(r) ? std::get<QString>(r) : QString(); }

// On an error this records a failure that shows the error text, then hands back a default response
// so that the caller's remaining checks can still run.
RawResponse responseOf(const std::variant<RawResponse, QString>& r)
{
    EXPECT_TRUE(std::holds_alternative<RawResponse>(r)) << errorOf(r).toStdString();
    return std::holds_alternative<RawResponse>(r) ? std::get<RawResponse>(r) : RawResponse{};
}

}  // namespace

TEST(SocketReader, KeepAliveFollowsVersionAndConnectionHeader)
{
    // The version sets the default (1.1 keeps the connection, 1.0 does not) and the Connection
    // header overrides it. Its value is a list compared without regard to case, and close beats
    // keep-alive when both are present.
    struct Case {
        const char* statusLine;
        const char* connection;  // nullptr: no header
        bool keepAlive;
    } cases[] = {
        {"HTTP/1.1 200 OK", nullptr, true},
        {"HTTP/1.0 200 OK", nullptr, false},
        {"HTTP/1.0 200 OK", "keep-alive", true},
        {"HTTP/1.1 200 OK", "Keep-Alive, Close", false},
        {"HTTP/1.1 200 OK", "close", false},
    };
    for (const Case& c : cases) {
        QByteArray bytes = QByteArray(c.statusLine) + "\r\nContent-Length: 2\r\n";
        if (c.connection)
            bytes += QByteArray("Connection: ") + c.connection + "\r\n";
        bytes += "\r\nok";
        // The stream stays open, so keepAlive here can only come from the status line and headers.
        const RawResponse r = responseOf(readFrom(bytes, false));
        EXPECT_EQ(r.keepAlive, c.keepAlive) << c.statusLine << " / " << (c.connection ? c.connection : "-");
        EXPECT_EQ(r.body, "ok");
    }
}

TEST(SocketReader, FramingFailuresHaveTheirFixedTexts)
{
    // Texts and inputs are derived from bodyCap, so changing the cap does not break the table.
    const QString cap = QString::number(SocketReader::bodyCap);
    const QString overCap = QString::number(SocketReader::bodyCap + 1);
    // Chunk sizes are hexadecimal on the wire, while the error text reports the same number in
    // decimal.
    const QByteArray overCapHex = QByteArray::number(SocketReader::bodyCap + 1, 16);
    // In the first row the status line with its CRLF is 17 bytes and "X-Long: " is 8, so 25 +
    // 70000 gives the 70025 in the message. The two rows over the cap send no body at all: the
    // declared size alone must be refused, before the reader waits for data or notices the end of
    // the stream.
    struct Case {
        QByteArray bytes;
        QString expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(70'000, 'a'),
         "FormatException: HTTP response framing: readUntil exceeded 65536 bytes before delimiter (have 70025); refusing to grow"},
        {"HTTP/1.1 200 OK\r\nContent-Le", "FormatException: HTTP response framing: socket closed before delimiter"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         QString::fromUtf8("FormatException: HTTP response has both Transfer-Encoding: chunked AND Content-Length — RFC 7230 §3.3.3 "
                           "rule 3 (possible smuggling); refusing to parse")},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "FormatException: Chunked encoding: bad chunk size \"zz\""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", "FormatException: Chunked encoding: bad chunk size \"-5\""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n ;x\r\n", "FormatException: Chunked encoding: empty size line"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", "FormatException: Chunked encoding: missing CRLF after chunk data"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + overCapHex + "\r\n",
         "FormatException: Chunked body would exceed cap " + cap + " (have 0, +" + overCap + " requested)"},
        {"HTTP/1.1 200 OK\r\nContent-Length: " + overCap.toLatin1() + "\r\n\r\n",
         "FormatException: Content-Length " + overCap + " exceeds cap " + cap},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "FormatException: Invalid Content-Length: -1"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", "FormatException: Invalid Content-Length: 12abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", "FormatException: HTTP response framing: socket closed after 2/5 bytes"},
        {"garbage\r\n\r\n", "FormatException: Invalid HTTP status line: garbage"},
        {"\r\n\r\n", "FormatException: Invalid HTTP status line: "},
    };
    // readFrom closes the stream here, which the rows with a cut-off header and with 2 of 5 body
    // bytes depend on.
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(readFrom(c.bytes)), c.expected) << c.bytes.left(80).toStdString();
}

TEST(SocketReader, BodiesByLengthChunksAndClose)
{
    // Blanks around the length are trimmed before it is parsed.
    RawResponse r = responseOf(readFrom("HTTP/1.1 200 OK\r\nContent-Length:  12 \r\n\r\nhello world!"));
    EXPECT_EQ(r.body, "hello world!");

    // A transfer coding other than chunked does not switch to chunk parsing: Content-Length still
    // rules, and "XYZ" is not part of the body. The coded bytes are returned as they came.
    r = responseOf(readFrom("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcdeXYZ", false));
    EXPECT_EQ(r.body, "abcde");

    const QByteArray chunk26(26, 'q');
    // 1a is hexadecimal for 26 (16 + 10), the length of chunk26. The extension after the semicolon
    // is ignored, "Chunked" matches in any case, and the trailer line after the zero chunk does
    // not end up in the body.
    r = responseOf(readFrom("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1a;name=value\r\n" + chunk26 + "\r\n2\r\nzz\r\n0\r\nX-T: 1\r\n\r\n", false));
    EXPECT_EQ(r.body, chunk26 + "zz");
    EXPECT_TRUE(r.keepAlive);

    // With neither a length nor chunks, the end of the stream marks the end of the body. That uses
    // up the connection, so keepAlive is false even for HTTP/1.1.
    r = responseOf(readFrom("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end"));
    EXPECT_EQ(r.body, "until the end");
    EXPECT_FALSE(r.keepAlive);

    // The boundary from both sides: one byte over the cap is refused, exactly the cap is accepted.
    EXPECT_EQ(errorOf(readFrom("HTTP/1.1 200 OK\r\n\r\n" + QByteArray(SocketReader::bodyCap + 1, 'x'))),
              QStringLiteral("FormatException: Body exceeded %1 bytes (close-delimited)").arg(SocketReader::bodyCap));
    r = responseOf(readFrom("HTTP/1.1 200 OK\r\n\r\n" + QByteArray(SocketReader::bodyCap, 'x')));
    EXPECT_EQ(r.body.size(), SocketReader::bodyCap);
}

TEST(SocketReader, BodylessStatusesLeaveTheBufferAlone)
{
    SocketReader reader;
    // A 204 has no body whatever its Content-Length says, so the ten digits must remain in the
    // buffer rather than be consumed.
    reader.onData("HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n0123456789");
    const RawResponse r = responseOf(readOne(reader));
    EXPECT_EQ(r.statusCode, 204);
    EXPECT_TRUE(r.body.isEmpty());
    EXPECT_EQ(reader.buffered(), 10);

    // For a HEAD request the length describes a body that is not sent. Without the flag the read
    // would wait for ten bytes that never come.
    SocketReader head;
    head.onData("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    EXPECT_TRUE(responseOf(readOne(head, true)).body.isEmpty());
}

TEST(SocketReader, InterimRepliesAreSkippedUpToTheFinalOne)
{
    SocketReader reader;
    // Both interim replies end at their blank line. The read carries on in the same call until the
    // 201, and nothing is left over.
    reader.onData("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                  "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone");
    const RawResponse r = responseOf(readOne(reader));
    EXPECT_EQ(r.statusCode, 201);
    EXPECT_EQ(r.body, "done");
    EXPECT_EQ(reader.buffered(), 0);
}

TEST(SocketReader, HeaderLinesWithoutNameAreSkippedAndLastValueWins)
{
    const RawResponse r = responseOf(readFrom("HTTP/1.1 200 OK\r\nno colon here\r\n: no name\r\nX-A: 1\r\nx-a:  2 \r\nContent-Length: 0\r\n\r\n"));
    // Two entries remain: content-length and x-a. The line without a colon and the one with an
    // empty name are dropped, and names are stored in lower case, which makes X-A and x-a the same
    // key.
    EXPECT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers.at("x-a"), "2");
}

TEST(SocketReader, WaitsForBytesThatArriveLaterAndKeepsWhatFollows)
{
    SocketReader reader;
    // The read is requested before any data exists. The pieces then break inside a header name and
    // inside the body, so both kinds of wait have to resume correctly.
    auto task = reader.readResponse();
    reader.onData("HTTP/1.1 200 OK\r\nContent-");
    // Without these pauses all pieces could be buffered before the read resumes, and the splits
    // would go untested.
    spinFor(std::chrono::milliseconds(5));
    reader.onData("Length: 3\r\n\r\nab");
    spinFor(std::chrono::milliseconds(5));
    reader.onData("cHTTP/1.1 2");
    const RawResponse r = awaitTask(std::move(task));
    EXPECT_EQ(r.body, "abc");
    // The "c" completes the body; the 10 bytes of "HTTP/1.1 2" belong to the next response and
    // must be kept.
    EXPECT_EQ(reader.buffered(), 10);
}

TEST(SocketReader, StreamErrorReachesTheWaitingRead)
{
    SocketReader reader;
    auto task = reader.readResponse();
    // The error must come out of the pending read with its type and OS code intact, not reworded
    // as a framing failure.
    reader.onError(std::make_exception_ptr(SocketError("Connection reset by peer", 104)));
    try {
        awaitTask(std::move(task));
        FAIL() << "expected an error";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.osErrorCode(), 104);
    }
}

TEST(SocketReader, ReadGivesUpAtItsDeadline)
{
    SocketReader reader;
    // The 30 ms run from the construction of the timer, not from the start of the read.
    reader.setDeadline(QDeadlineTimer(30));
    // The header block is never finished and the stream is not closed, so the deadline is the only
    // thing that can end this read.
    reader.onData("HTTP/1.1 200 OK\r\n");
    EXPECT_THROW(awaitTask(reader.readResponse()), TimeoutError);
}
