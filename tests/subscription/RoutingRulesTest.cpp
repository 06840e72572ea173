/*
 * Checks how a rule set is written to bytes, read back, and read from JSON. The first tests fix
 * the binary layout against hand-written hex, and later ones rely on that layout when they compute
 * offsets into the bytes. Damaged input is then given to fromBinary, which must refuse it with an
 * exception instead of returning a partial set. The JSON tests cover the cleaning of lists, the
 * fallback to the clock for a missing time, and the round trip of the older object form.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/SecondsSinceEpoch.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "subscription/RoutingRules.h"

namespace {

// All four lists are filled and differ from one another, so a round trip that swaps or loses one
// is noticed.
RoutingRules sample()
{
    return RoutingRules("2024.1", "AIRPORT_X", atSeconds(1'700'000'000), {"domain:a.cn", "geosite:cn"},
                        {"10.0.0.0/8"}, {"domain:ads.example"}, {"full:google.com", "8.8.8.8"});
}

// Turns the decode exception into its text so that tests can compare the message. Other exception
// types are not caught here and fail the calling test.
QString decodeError(const QByteArray& bytes)
{
    try {
        RoutingRules::fromBinary(bytes);
    } catch (const RoutingRulesBinaryDecodeException& e) {
        return e.toString();
    }
    return "no error";
}

}  // namespace

TEST(RoutingRulesBinary, EmptySetHasTheDocumentedLayout)
{
    const RoutingRules rules("v", "A1", atSeconds(1), {}, {}, {}, {});
    // magic, format 1, id length 2 "A1", version length 1 (LE 16-bit) "v", fetched-at 1 (LE 64-bit), four zero counts
    const QByteArray expected = QByteArray::fromHex("524c5242" "01" "02" "4131" "0100" "76"
                                                    "0100000000000000"
                                                    "00000000" "00000000" "00000000" "00000000");
    EXPECT_EQ(rules.toBinary().toHex(), expected.toHex());
    // The terms are magic, format, id length, id, version length, version, time and four 4-byte
    // counts: 35 bytes in all.
    EXPECT_EQ(rules.toBinary().size(), 4 + 1 + 1 + 2 + 2 + 1 + 8 + 16);
    EXPECT_EQ(RoutingRules::fromBinary(expected), rules);
}

TEST(RoutingRulesBinary, ListEntriesAreCountedAndLengthPrefixed)
{
    // The last entry is one character but two bytes in UTF-8, and its length field must say 2:
    // lengths count bytes, not characters.
    const RoutingRules rules("", "", atSeconds(0), {"ab"}, {}, {}, {"\xC3\xA9"});
    const QByteArray expected = QByteArray::fromHex("524c5242" "01" "00" "0000" "0000000000000000"
                                                    "01000000" "0200" "6162"
                                                    "00000000" "00000000"
                                                    "01000000" "0200" "c3a9");
    EXPECT_EQ(rules.toBinary().toHex(), expected.toHex());
}

TEST(RoutingRulesBinary, RoundTripKeepsEveryField)
{
    const RoutingRules rules = sample();
    const RoutingRules back = RoutingRules::fromBinary(rules.toBinary());
    EXPECT_EQ(back, rules);
    EXPECT_EQ(back.directDomains(), rules.directDomains());
    EXPECT_EQ(back.fetchedAt().toSecsSinceEpoch(), 1'700'000'000);
    // QDateTime compares moments in time, so the equality above would hold in another time zone as
    // well; the local form needs its own check.
    EXPECT_EQ(back.fetchedAt().timeSpec(), Qt::LocalTime);
}

TEST(RoutingRulesBinary, TrailingBytesAreIgnored)
{
    QByteArray bytes = sample().toBinary();
    // The reader stops after the fourth list and does not require the input to end there.
    bytes.append("garbage");
    EXPECT_EQ(RoutingRules::fromBinary(bytes), sample());
}

TEST(RoutingRulesBinary, NegativeFractionalTimeIsTruncatedTowardZero)
{
    // Minus 1.5 seconds becomes -1, stored as eight ff bytes. Rounding down would give -2 and a
    // first byte of fe.
    const RoutingRules rules("v", "a", QDateTime::fromMSecsSinceEpoch(-1500, Qt::UTC), {}, {}, {}, {});
    const QByteArray bytes = rules.toBinary();
    EXPECT_EQ(bytes.mid(4 + 1 + 1 + 1 + 2 + 1, 8).toHex(), QByteArray("ffffffffffffffff"));
    EXPECT_EQ(RoutingRules::fromBinary(bytes).fetchedAt().toMSecsSinceEpoch(), -1000);
}

TEST(RoutingRulesBinary, OverlongEntryIsDroppedAndNotCounted)
{
    // One byte more than a 16-bit length can express, since the largest is 65535.
    const QString big(65536, 'x');
    const RoutingRules rules("v", "a", atSeconds(5), {"keep", big, "also"}, {}, {}, {});
    const QByteArray bytes = rules.toBinary();
    const int countAt = 4 + 1 + 1 + 1 + 2 + 1 + 8;
    // The time ends at offset 18, where the first count starts. It must say 2, not 3: a reader
    // trusting 3 would take the next list's count for an entry.
    EXPECT_EQ(bytes.mid(countAt, 4).toHex(), QByteArray("02000000"));
    EXPECT_EQ(RoutingRules::fromBinary(bytes).directDomains(), QStringList({"keep", "also"}));
}

TEST(RoutingRulesBinary, LengthLimitsOfTheHeader)
{
    // The id length is a single byte, so 255 is the longest that fits. Unlike a list entry, an
    // overlong id or version is refused with an error rather than dropped.
    EXPECT_NO_THROW(RoutingRules("v", QString(255, 'a'), atSeconds(0), {}, {}, {}, {}).toBinary());
    try {
        RoutingRules("v", QString(256, 'a'), atSeconds(0), {}, {}, {}, {}).toBinary();
        FAIL() << "expected an argument error";
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(e.message(), "airport_id too long for binary cache format (256 > 255 bytes)");
    }
    try {
        RoutingRules(QString(65536, 'v'), "a", atSeconds(0), {}, {}, {}, {}).toBinary();
        FAIL() << "expected an argument error";
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(e.message(), "version too long for binary cache format (65536 > 65535 bytes)");
    }
}

TEST(RoutingRulesBinary, MalformedHeadersAreRefused)
{
    // The sizes are given explicitly so that the byte count does not depend on a terminator. In
    // the last row the literal is split after \x05, because a and b are hex digits and would
    // otherwise be read as part of the escape.
    struct Case {
        QByteArray bytes;
        QString error;
    } cases[] = {
        {QByteArray(), "RoutingRulesBinaryDecodeException: truncated at offset 0 (need 4, have 0)"},
        {QByteArray("RLRB\x02", 5), "RoutingRulesBinaryDecodeException: unsupported format version 2 (expected 1)"},
        {QByteArray("RLRX\x01", 5), "RoutingRulesBinaryDecodeException: bad magic 524c5258"},
        {QByteArray("RLRB", 4), "RoutingRulesBinaryDecodeException: truncated at offset 4 (need 1, have 0)"},
        // id length 5 but only 2 bytes follow
        {QByteArray("RLRB\x01\x05" "ab", 8), "RoutingRulesBinaryDecodeException: truncated at offset 6 (need 5, have 2)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeError(c.bytes), c.error) << c.bytes.toHex().constData();
}

TEST(RoutingRulesBinary, EveryTruncationOfAValidBlobIsRefused)
{
    const QByteArray full = sample().toBinary();
    // Even a cut inside the magic must be reported as truncated and not as bad magic, and a cut
    // between two lists must not pass as a shorter set.
    for (int n = 0; n < full.size(); ++n)
        EXPECT_TRUE(decodeError(full.left(n)).startsWith("RoutingRulesBinaryDecodeException: truncated at offset"))
            << "length " << n;
}

TEST(RoutingRulesBinary, HugeDeclaredCountIsRefusedBeforeAnythingIsSized)
{
    // Header of an empty set, then a first list claiming 0xFFFFFFFF entries with 6 bytes behind it.
    QByteArray bytes = QByteArray::fromHex("524c5242" "01" "00" "0000" "0000000000000000" "ffffffff");
    bytes.append(QByteArray(6, '\0'));
    // The header takes 16 bytes and the count 4, hence offset 20. Each entry needs at least its
    // 2-byte length, so 4294967295 entries need 8589934590 bytes. That product does not fit in 32
    // bits and has to be computed in a wider type.
    EXPECT_EQ(decodeError(bytes),
              "RoutingRulesBinaryDecodeException: truncated at offset 20 (need 8589934590, have 6)");
}

TEST(RoutingRulesBinary, MalformedUtf8AndOutOfRangeTimeFail)
{
    // airport id 0xC3 0x28 is not UTF-8
    const QByteArray badUtf8 = QByteArray::fromHex("524c5242" "01" "02" "c328" "0000" "0000000000000000"
                                                   "00000000" "00000000" "00000000" "00000000");
    // The byte c3 opens a two-byte sequence, but 28 is not a continuation byte.
    EXPECT_THROW(RoutingRules::fromBinary(badUtf8), FormatError);
    // 2^62 seconds is far outside the date range
    const QByteArray farTime = QByteArray::fromHex("524c5242" "01" "00" "0000" "0000000000000040"
                                                   "00000000" "00000000" "00000000" "00000000");
    EXPECT_THROW(RoutingRules::fromBinary(farTime), std::range_error);
}

TEST(RoutingRulesJson, ListsAreCleanedInFirstSeenOrder)
{
    const Json obj = Json::parse(R"({"version": 3, "direct_domains": [" a.com ", "a.com", "", null, 7],
                                     "direct_ips": "not a list", "block_domains": [7, "7", "b"]})");
    const QDateTime t = atSeconds(42);
    const RoutingRules rules = RoutingRules::fromJson(obj, "AP", t);
    EXPECT_EQ(rules.version(), "3");
    EXPECT_EQ(rules.airportId(), "AP");
    EXPECT_EQ(rules.fetchedAt(), t);
    // " a.com " is trimmed and makes the second a.com a repeat, the empty text and null are
    // dropped, and the number 7 becomes text.
    EXPECT_EQ(rules.directDomains(), QStringList({"a.com", "7"}));
    EXPECT_TRUE(rules.directIps().isEmpty());
    EXPECT_EQ(rules.blockDomains(), QStringList({"7", "b"}));
    EXPECT_TRUE(rules.proxyDomains().isEmpty());
    EXPECT_TRUE(rules.isNotEmpty());
    // An object without any of the keys still gives a set, one with no entries, and does not
    // throw.
    EXPECT_FALSE(RoutingRules::fromJson(Json::object(), "AP", t).isNotEmpty());
    EXPECT_FALSE(RoutingRules::isNotEmpty(std::nullopt));
}

TEST(RoutingRulesJson, LegacyObjectReading)
{
    // The clock is not passed to fromLegacyJson, so it must exist before the calls. Its
    // milliseconds correspond to the 1765000000 seconds expected wherever fetched_at is missing
    // or, like 1.5, not a whole number.
    FakeClock clock(1'765'000'000'000LL);
    struct Case {
        const char* json;
        std::optional<qint64> seconds;  // nullopt: no set at all
    } cases[] = {
        {R"({"version":"v","airport_id":"A","fetched_at":1700000000})", 1'700'000'000},
        {R"({"version":"v","airport_id":"A","fetched_at":"1700000000"})", 1'700'000'000},
        {R"({"version":"v","airport_id":"A","fetched_at":1.5})", 1'765'000'000},
        {R"({"version":"v","airport_id":"A"})", 1'765'000'000},
        {R"({"version":" ","airport_id":"A"})", std::nullopt},
        {R"({"version":"v"})", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto rules = RoutingRules::fromLegacyJson(Json::parse(c.json));
        // A blank version or a missing airport id gives no set at all, whereas a missing time is
        // merely replaced.
        ASSERT_EQ(rules.has_value(), c.seconds.has_value()) << c.json;
        if (rules)
            EXPECT_EQ(rules->fetchedAt().toSecsSinceEpoch(), *c.seconds) << c.json;
    }
    // A whole number outside the date range throws; it does not fall back to the clock.
    EXPECT_THROW(RoutingRules::fromLegacyJson(
                     Json::parse(R"({"version":"v","airport_id":"A","fetched_at":9000000000000000})")),
                 std::range_error);
}

TEST(RoutingRulesJson, LegacyFormRoundTripsAndAirportMatchIsTrimmed)
{
    const RoutingRules rules = sample();
    EXPECT_EQ(RoutingRules::fromLegacyJson(rules.toJson()), rules);
    EXPECT_TRUE(rules.appliesToAirport("  AIRPORT_X "));
    EXPECT_FALSE(rules.appliesToAirport("AIRPORT_Y"));
    // The copy takes a new airport and time and keeps the version and lists.
    const RoutingRules moved = rules.copyWith("B", atSeconds(9));
    EXPECT_EQ(moved.airportId(), "B");
    EXPECT_EQ(moved.version(), rules.version());
    EXPECT_EQ(moved.proxyDomains(), rules.proxyDomains());
}
