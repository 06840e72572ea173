/*
 * Checks a debug log whose records are encrypted under a session key and taken only while a
 * session is open. The fixture gives the logger a temporary app folder and a clock moved by hand;
 * tests then drive it through startSession, log and stopSession and look at the result as raw file
 * lines and through readLocalLog, which needs the open session's key. Tests that decrypt by
 * themselves take that key from the logger while the session is open. The last two tests send Log
 * calls through a sink and service slot shared by the whole process, so they reset both before
 * they end.
 */
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "SecureStoreFixture.h"
#include "common/TestSupport.h"
#include "foundation/AppPaths.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureLogger.h"
#include "foundation/ServiceSlot.h"

namespace {

// Has the accepted shape: decimal digits, then two hex parts in either letter case, joined by
// dots.
const QString kToken = "1765000000.abcDEF01.42";

class SecureLoggerTest : public ::testing::Test {
protected:
    // Members are built from top to bottom and destroyed in reverse, so the temporary folder and
    // the fake clock exist before the logger and outlive it.
    TempAppRoot root;
    FakeClock clock;
    SecureLogger logger;

    QString logPath() const { return AppPaths::appDataDir() + "/logs/debug.log.enc"; }
    // A missing file and an empty one both give an empty array, so a test about absence has to ask
    // QFile::exists.
    QByteArray fileBytes() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QStringList records() const
    {
        QStringList out;
        // The newline after the last record leaves an empty piece, which is skipped: "a\nb\n"
        // splits into three pieces but counts as two records.
        for (const QByteArray& line : fileBytes().split('\n'))
            if (!line.isEmpty())
                out << QString::fromUtf8(line);
        return out;
    }
    // Replaces the whole file, creating its folder if no session has done so yet. The ASSERT
    // inside returns from this helper alone; the calling test goes on.
    void writeFile(const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(logPath()).absolutePath());
        QFile f(logPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
};

}  // namespace

TEST_F(SecureLoggerTest, WithoutASessionTheSinkTouchesNothing)
{
    logger.log("[SettingsService] RouteMode set to: global");
    EXPECT_FALSE(QFile::exists(logPath()));
    EXPECT_FALSE(QDir(AppPaths::appDataDir() + "/logs").exists());
    EXPECT_EQ(logger.readLocalLog(), "");
}

TEST_F(SecureLoggerTest, TokenPattern)
{
    for (const QString& good : {kToken, QString("  12.ab.CD \n"), QString("0.0.0")})
        EXPECT_TRUE(SecureLogger::isValidToken(good)) << good.toStdString();
    // Each entry breaks the pattern in one way: a letter among the digits, two parts, four parts,
    // letters outside hex, nothing at all, and digits that are Unicode but not ASCII.
    for (const QString& bad : {QString("12a.ab.cd"), QString("12.ab"), QString("12.ab.cd.ef"), QString("12.xy.cd"),
                               QString(""), QString("١٢.ab.cd")}) {
        EXPECT_FALSE(SecureLogger::isValidToken(bad)) << bad.toStdString();
        // Caught by hand and not with EXPECT_THROW because the message is compared too; the
        // ADD_FAILURE line is reached only if startSession accepts the token.
        try {
            logger.startSession(bad, std::chrono::minutes(5));
            ADD_FAILURE() << "accepted " << bad.toStdString();
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(e.message(), "debug_token is invalid");
        }
    }
    EXPECT_FALSE(logger.isSessionOpen());
}

TEST_F(SecureLoggerTest, StartingASessionEmptiesTheFileAndWritesItsFirstRecord)
{
    writeFile("old record from an earlier session\n");
    QList<bool> enabled;
    // Connected before startSession, since the announcement is made during that call and would
    // otherwise be missed.
    QObject::connect(&logger, &SecureLogger::enabledStates, [&](bool on) { enabled << on; });
    // The spaces around the token must be gone from debugToken() below.
    logger.startSession("  " + kToken + " ", std::chrono::minutes(10));
    EXPECT_TRUE(logger.isSessionOpen());
    EXPECT_EQ(logger.debugToken(), kToken);
    ASSERT_EQ(enabled.count(), 1);
    EXPECT_EQ(enabled.at(0), true);

    logger.log("[SettingsService] RouteMode set to: global");
    const QStringList recs = records();
    // Two records: the one startSession writes itself and the one logged here. The old record has
    // been dropped.
    ASSERT_EQ(recs.size(), 2);
    const QByteArray key = logger.sessionKeyForTest();
    // Sixteen base64url characters stand for 12 bytes without padding, so "=" is allowed only in
    // the last part.
    const QRegularExpression record("^kzlog1\\.[A-Za-z0-9_-]{16}\\.[A-Za-z0-9_=-]+$");
    const QRegularExpression stamp("^\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?\\] ");
    for (const QString& r : recs) {
        EXPECT_TRUE(record.match(r).hasMatch()) << r.toStdString();
        const auto line = SecureLogger::decryptLine(r, key);
        // Ends the test if a record does not decrypt, so the dereferences here and after the loop
        // always have a value.
        ASSERT_TRUE(line);
        EXPECT_TRUE(stamp.match(*line).hasMatch()) << line->toStdString();
    }
    const QString first = *SecureLogger::decryptLine(recs[0], key);
    // Ten minutes are 600'000 ms; the factor 1000 turns the sum into the microseconds localIsoText
    // takes. The fake clock has not moved since the start, so the text matches exactly.
    const QString expiry = SecureLogger::localIsoText((clock.ms() + 600'000) * 1000);
    EXPECT_TRUE(first.endsWith("] [SecureLogger] Encrypted debug logging enabled until " + expiry)) << first.toStdString();
    EXPECT_TRUE(SecureLogger::decryptLine(recs[1], key)->endsWith("] [SettingsService] RouteMode set to: global"));
    EXPECT_EQ(logger.readLocalLog().split('\n').size(), 2);
}

TEST_F(SecureLoggerTest, StampShowsMicrosecondsOnlyWhenThereAreAny)
{
    // Ends in 123'000 µs, a whole 123 ms, so three digits are shown. With 45 µs more the rest is
    // padded to three digits, giving .123045.
    const qint64 us = 1'765'000'000'123'000LL;
    // Formatted in the local zone here as well, so the test holds in whatever zone it runs.
    const QString local = QDateTime::fromMSecsSinceEpoch(us / 1000).toLocalTime().toString("yyyy-MM-ddTHH:mm:ss.zzz");
    EXPECT_EQ(SecureLogger::stampedLine(us, "[X] m"), "[" + local + "] [X] m");
    EXPECT_EQ(SecureLogger::stampedLine(us + 45, "[X] m"), "[" + local + "045] [X] m");
}

TEST_F(SecureLoggerTest, FileIsEmptiedOnlyPastTwoMebibytes)
{
    logger.startSession(kToken, std::chrono::minutes(10));
    // The limit itself still counts as fitting: a file of exactly kMaxFileBytes is appended to and
    // grows past it, and one byte more makes the next log call empty it first.
    for (qint64 size : {SecureLogger::kMaxFileBytes, SecureLogger::kMaxFileBytes + 1}) {
        SCOPED_TRACE(size);
        // Overwrites the session's own first record too, so the size before the log call is exact.
        writeFile(QByteArray(size, 'a'));
        logger.log("[T] after");
        const QByteArray bytes = fileBytes();
        if (size > SecureLogger::kMaxFileBytes) {
            EXPECT_TRUE(bytes.startsWith("kzlog1.")) << "emptied, then the new record";
            EXPECT_EQ(records().size(), 1);
        } else {
            EXPECT_GT(bytes.size(), size) << "appended";
            EXPECT_TRUE(bytes.startsWith("aaaa"));
        }
    }
}

TEST_F(SecureLoggerTest, ReaderKeepsOnlyWholeRecordsOfTheCurrentSession)
{
    logger.startSession(kToken, std::chrono::minutes(10));
    const QByteArray key = logger.sessionKeyForTest();
    const QString good = SecureLogger::encryptLine("[T] good", key);
    // Well formed in every part, but sealed under a key that is not this session's.
    const QString otherKey = SecureLogger::encryptLine("[T] other session", QByteArray(32, '\x01'));
    // Flip a bit of the tag itself, not of its text: a changed base64 padding bit decodes to the same bytes.
    const QStringList tamperedParts = SecureLogger::encryptLine("[T] tampered", key).split('.');
    ASSERT_EQ(tamperedParts.size(), 3);
    QByteArray sealed = QByteArray::fromBase64(tamperedParts[2].toLatin1(), QByteArray::Base64UrlEncoding);
    ASSERT_FALSE(sealed.isEmpty());
    // The last sealed byte belongs to the authentication tag, so the record keeps its form and
    // fails only the check.
    sealed[sealed.size() - 1] = char(sealed[sealed.size() - 1] ^ 0x01);
    const QString badTag = tamperedParts[0] + '.' + tamperedParts[1] + '.' +
                           QString::fromLatin1(sealed.toBase64(QByteArray::Base64UrlEncoding));
    // good.mid(6) cuts off "kzlog1", so the fourth entry differs from a valid record in its
    // version mark alone.
    const QStringList junk = {otherKey, badTag, good + ".extra", "kzlog2" + good.mid(6), "kzlog1.***.***", "   "};
    QByteArray content;
    for (const QString& j : junk)
        content += j.toUtf8() + '\n';
    // The valid record comes last, so a reader that gave up at the first bad line would return
    // nothing.
    content += good.toUtf8() + '\n';
    writeFile(content);
    EXPECT_EQ(logger.readLocalLog(), "[T] good");

    // A file larger than the reader's window: the record cut by the window's start is left out.
    QByteArray big;
    int whole = 0;
    for (int i = 0; big.size() < SecureLogger::kReadTailBytes + 5000; ++i) {
        big += SecureLogger::encryptLine(QStringLiteral("[T] line %1").arg(i, 6, 10, QChar('0')), key).toUtf8() + '\n';
        ++whole;
    }
    writeFile(big);
    const QStringList lines = logger.readLocalLog().split('\n');
    const qint64 start = big.size() - SecureLogger::kReadTailBytes;
    // Newlines in the window count the records that end there; the first of them is whole only if
    // the byte before the window is a newline. For "aa\nbb\ncc\n" and a window of 5 bytes, start
    // is 4 and byte 3 is "b", so two newlines give one whole record.
    const int expectedWhole = int(big.mid(start).count('\n')) - (big.at(start - 1) == '\n' ? 0 : 1);
    EXPECT_EQ(lines.size(), expectedWhole);
    EXPECT_EQ(lines.last(), QStringLiteral("[T] line %1").arg(whole - 1, 6, 10, QChar('0')));
    for (const QString& l : lines)
        EXPECT_TRUE(l.startsWith("[T] line ")) << l.toStdString();
}

TEST_F(SecureLoggerTest, StoppingForgetsTheKeyAndTheFileBecomesUnreadable)
{
    QList<bool> enabled;
    QObject::connect(&logger, &SecureLogger::enabledStates, [&](bool on) { enabled << on; });
    logger.startSession(kToken, std::chrono::minutes(10));
    logger.log("[T] one");
    logger.setLogText("shown");
    // The argument false turns off the announcement, so the list still holds just the start's
    // entry below.
    logger.stopSession(false);
    EXPECT_FALSE(logger.isSessionOpen());
    EXPECT_EQ(logger.logText(), "");
    EXPECT_EQ(logger.lastWipedKeyForTest(), QByteArray(32, '\0'));
    EXPECT_EQ(records().size(), 2) << "the file stays";
    EXPECT_EQ(logger.readLocalLog(), "");
    logger.log("[T] after stop");
    EXPECT_EQ(records().size(), 2);
    EXPECT_EQ(enabled.count(), 1) << "no announcement when asked not to";

    logger.startSession(kToken, std::chrono::minutes(10));
    logger.stopSession();
    // One entry from the first start, then one each from the second start and the stop with its
    // default argument.
    ASSERT_EQ(enabled.count(), 3);
    EXPECT_EQ(enabled.at(2), false);
}

TEST_F(SecureLoggerTest, SessionEndsAtItsExpiry)
{
    QList<bool> enabled;
    QObject::connect(&logger, &SecureLogger::enabledStates, [&](bool on) { enabled << on; });
    logger.startSession(kToken, std::chrono::minutes(10));
    clock.advanceMs(9 * 60'000);
    logger.log("[T] still on");
    EXPECT_EQ(records().size(), 2);
    // Nine minutes plus 61 seconds is one second past the ten. No event loop runs here, so the
    // expiry is noticed from the clock by the calls themselves.
    clock.advanceMs(61'000);
    logger.log("[T] too late");
    EXPECT_FALSE(logger.isSessionOpen());
    EXPECT_EQ(records().size(), 2) << "nothing recorded past the expiry";
    ASSERT_EQ(enabled.count(), 2);
    EXPECT_EQ(enabled.at(1), false);
}

TEST_F(SecureLoggerTest, ExpiryTimerStopsTheSession)
{
    TimeScale fast(0.001);  // ten minutes become 600 ms
    QList<bool> enabled;
    QObject::connect(&logger, &SecureLogger::enabledStates, [&](bool on) { enabled << on; });
    logger.startSession(kToken, std::chrono::minutes(10));
    // The fake clock stands still in this test, which leaves the timer as the one thing that can
    // end the session.
    EXPECT_TRUE(waitUntil([&] { return !logger.isSessionOpen(); }));
    ASSERT_EQ(enabled.count(), 2);
    EXPECT_EQ(enabled.at(1), false);
}

TEST_F(SecureLoggerTest, InstalledSinkRecordsTaggedLines)
{
    // The slot is what leads the static sink to this test's logger.
    ServiceSlot<SecureLogger>::setOverride(&logger);
    SecureLogger::installAsSink();
    logger.startSession(kToken, std::chrono::minutes(10));
    Log::info("RustCore", "connected");
    Log::console("AuthGate", "console only");
    // Sink and slot are process-wide and would otherwise still lead to the logger after the
    // fixture has destroyed it. The session stays open, so the log can still be read.
    Log::setSink({});
    ServiceSlot<SecureLogger>::setOverride(nullptr);
    const QString text = logger.readLocalLog();
    EXPECT_TRUE(text.contains("] [RustCore] connected"));
    EXPECT_FALSE(text.contains("console only"));
}

TEST_F(SecureLoggerTest, OnlyAnOpenSessionEchoesLinesToTheConsole)
{
    QStringList console;
    // The capture writes into a local list by reference and must be taken out again before the
    // test returns.
    Log::setConsoleForTest([&](const QString& line) { console << line; });
    ServiceSlot<SecureLogger>::setOverride(&logger);
    SecureLogger::installAsSink();
    Log::info("RustCore", "before the session");
    logger.startSession(kToken, std::chrono::minutes(10));
    console.clear();  // the session's own start lines
    // The token's value has to be masked before the line goes to the console and to the file, so
    // both are checked below.
    Log::info("RustCore", "GET https://sub.test/s?token=secret");
    Log::setSink({});
    ServiceSlot<SecureLogger>::setOverride(nullptr);
    Log::setConsoleForTest({});
    ASSERT_EQ(console.size(), 1) << console.join("\n").toStdString();
    EXPECT_TRUE(console[0].endsWith("] [RustCore] GET https://sub.test/s?token=***")) << console[0].toStdString();
    EXPECT_TRUE(logger.readLocalLog().contains("[RustCore] GET https://sub.test/s?token=***"));
    EXPECT_FALSE(logger.readLocalLog().contains("before the session"));
}
