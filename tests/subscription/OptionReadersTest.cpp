/*
 * Fixes the rules by which the opt readers turn loosely typed option JSON into texts, numbers,
 * flags, lists and nested maps. The simple readers are tested first, then those that search
 * several key spellings and nested maps for socket, fragment, race and template values, and
 * finally the merged lurmond extras. Values of an unexpected kind give an absent result or their
 * text form instead of an error. Where several sources hold the same setting, the cases fix which
 * one wins.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "subscription/OptionReaders.h"

namespace {

// Parses JSON text, unlike the Json constructor, which would make a string of it: j("443") is a
// number, while Json("443") is a text.
Json j(const char* text)
{
    return Json::parse(text);
}

struct TextCase {
    const char* value;  // JSON text
    std::optional<std::string> expected;
};

// Only null has no text form here. Texts keep their outer spaces, and a real keeps its fraction,
// so 443.0 becomes "443.0" and not "443".
TEST(OptionReaders, TextOfKeepsTextsAndWritesOtherKinds)
{
    const TextCase cases[] = {
        {"null", std::nullopt},
        {"\" a \"", " a "},
        {"true", "true"},
        {"443", "443"},
        {"443.0", "443.0"},
        {"-7", "-7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(opt::textOf(j(c.value)), c.expected) << c.value;
}

// Holds built values and not JSON text, because NaN and infinity cannot be written in JSON.
struct IntCase {
    Json value;
    std::optional<long long> expected;
};

TEST(OptionReaders, IntOfParsesDecimalTextAndTruncatesReals)
{
    // Text must be a whole decimal number with an optional sign: a leading zero does not mean
    // octal, so "0443" is 443, while spaces, hex and fractions are refused. Reals are cut toward
    // zero, so -4.9 gives -4. Converting NaN or 1e300 to an integer is undefined in C++, so the
    // range has to be tested before the cast. 18446744073709551615 fits an unsigned 64-bit value
    // but exceeds the largest long long, 9223372036854775807.
    const IntCase cases[] = {
        {Json("0443"), 443},
        {Json("4.5"), std::nullopt},
        {Json(4.9), 4},
        {Json(-4.9), -4},
        {Json("+7"), 7},
        {Json("-7"), -7},
        {Json(""), std::nullopt},
        {Json(" 5"), std::nullopt},
        {Json("0x10"), std::nullopt},
        {Json("99999999999999999999"), std::nullopt},
        {Json(true), std::nullopt},
        {Json::object(), std::nullopt},
        {Json(), std::nullopt},
        {Json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {Json(std::numeric_limits<double>::infinity()), std::nullopt},
        {Json(1e300), std::nullopt},
        {Json(18446744073709551615ull), std::nullopt},
        {Json(25), 25},
    };
    for (const auto& c : cases)
        EXPECT_EQ(opt::intOf(c.value), c.expected) << c.value.dump();
}

// An empty result means "not a flag" and must stay distinct from false, since sockoptOf leaves an
// unreadable flag out instead of writing false.
struct BoolCase {
    Json value;
    std::optional<bool> expected;
};

TEST(OptionReaders, ParseLooseBoolReadsFlagWordsOnly)
{
    // Words match in upper or lower case but are not trimmed, so " yes" is refused. Integers 0 and
    // 1 count as flags, while the real 1.0 does not.
    const BoolCase cases[] = {
        {Json(" yes"), std::nullopt}, {Json(true), true},      {Json(1), true},
        {Json("YES"), true},          {Json("On"), true},      {Json("Off"), false},
        {Json(0), false},             {Json("no"), false},     {Json(1.0), std::nullopt},
        {Json("2"), std::nullopt},    {Json(), std::nullopt},  {Json::array({1}), std::nullopt},
        {Json("false"), false},       {Json("truee"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(opt::parseLooseBool(c.value), c.expected) << c.value.dump();
}

TEST(OptionReaders, AlpnListOfTrimsAndDropsEmptyItems)
{
    using List = std::vector<std::string>;
    // A single text is split at commas, then each item is trimmed and empty ones are dropped: " h2
    // , ,http/1.1 " gives two items.
    EXPECT_EQ(opt::alpnListOf(Json(" h2 , ,http/1.1 ")), (List{"h2", "http/1.1"}));
    EXPECT_EQ(opt::alpnListOf(Json::array()), std::nullopt);
    // Array items go through the same trimming, and a number is taken by its text form, so 3
    // becomes "3".
    EXPECT_EQ(opt::alpnListOf(j(R"([" h2 ", "", 3])")), (List{"h2", "3"}));
    EXPECT_EQ(opt::alpnListOf(Json("")), std::nullopt);
    // When nothing is left after trimming, the result is absent and not an empty list, so a caller
    // has one case to test for.
    EXPECT_EQ(opt::alpnListOf(Json(" , ")), std::nullopt);
    EXPECT_EQ(opt::alpnListOf(Json()), std::nullopt);
}

TEST(OptionReaders, StringKeyedMapOfAnswersOnlyMaps)
{
    const Json m = j(R"({"a":1})");
    // The result points at the argument itself, not at a copy, so it is valid only as long as that
    // Json lives.
    EXPECT_EQ(opt::stringKeyedMapOf(m), &m);
    EXPECT_EQ(opt::stringKeyedMapOf(Json("x")), nullptr);
    EXPECT_EQ(opt::stringKeyedMapOf(Json::array()), nullptr);
    EXPECT_EQ(opt::stringKeyedMapOf(Json()), nullptr);
}

struct SockoptCase {
    const char* options;
    const char* expected;  // compact JSON, or nullptr for absent
};

TEST(OptionReaders, SockoptOfReadsNestedMapBeforeFlatKeys)
{
    // The second case shows the fixed order: "fragment_length" stands first in the input, yet
    // "mark" leads the result and the fragment parts are gathered into one map at the end.
    const SockoptCase cases[] = {
        // The socket-option map wins over the flat key.
        {R"({"tcp_fast_open":"on","sockopt":{"tcpFastOpen":"0"}})", R"({"tcpFastOpen":false})"},
        // Flat keys in their fixed order; empty texts and unreadable flags left out.
        {R"({"fragment_length":"10-20","bindAddr":"","interface":"eth0","tcpNoDelay":"yes","mark":"7",
             "fragmentPackets":"tlshello","tcp_keep_alive_interval":"x"})",
         R"({"mark":7,"tcpNoDelay":true,"interface":"eth0","fragment":{"packets":"tlshello","length":"10-20"}})"},
        {R"({"streamSettings":{"sockopt":{"mark":3}}})", R"({"mark":3})"},
        // "streamSettings" that is no map lets "ss" count.
        {R"({"streamSettings":"x","ss":{"so":{"tcp_congestion":"bbr"}}})", R"({"tcpCongestion":"bbr"})"},
        {R"({"tcpFastOpen":"maybe","interface":""})", nullptr},
        {R"({})", nullptr},
        // Unexpected kinds read as absent or by their text form, never a failure.
        {R"({"sockopt":[1,2],"mark":[1],"tcpNoDelay":1})", R"({"tcpNoDelay":true})"},
    };
    for (const auto& c : cases) {
        const auto result = opt::sockoptOf(j(c.options));
        // Stops at a missing result only where one is expected; a null expectation means absence
        // is the right answer.
        if (c.expected)
            ASSERT_TRUE(result.has_value()) << c.options;
        // Both sides turn absence into the word "absent", so one comparison covers present and
        // absent results.
        EXPECT_EQ(result ? result->dump() : std::string("absent"), c.expected ? c.expected : "absent") << c.options;
    }
}

TEST(OptionReaders, EveryKeyTheSocketAndRaceReadersReadIsFoundAlone)
{
    // Both readers first pass over options that hold none of the keys they read (a list kept beside the
    // readers): each key they read, alone among unrelated ones, must still give its value.
    const std::pair<const char*, const char*> sockoptCases[] = {
        {R"({"mark":7})", R"({"mark":7})"},
        {R"({"tcpFastOpen":true})", R"({"tcpFastOpen":true})"},
        {R"({"tcp_fast_open":"on"})", R"({"tcpFastOpen":true})"},
        {R"({"tcpKeepAliveInterval":5})", R"({"tcpKeepAliveInterval":5})"},
        {R"({"tcp_keep_alive_interval":"5"})", R"({"tcpKeepAliveInterval":5})"},
        {R"({"tcpNoDelay":"yes"})", R"({"tcpNoDelay":true})"},
        {R"({"tcp_no_delay":"1"})", R"({"tcpNoDelay":true})"},
        {R"({"tcpCongestion":"bbr"})", R"({"tcpCongestion":"bbr"})"},
        {R"({"tcp_congestion":"bbr"})", R"({"tcpCongestion":"bbr"})"},
        {R"({"interface":"eth0"})", R"({"interface":"eth0"})"},
        {R"({"bindAddr":"10.0.0.2"})", R"({"bindAddr":"10.0.0.2"})"},
        {R"({"bind_addr":"10.0.0.2"})", R"({"bindAddr":"10.0.0.2"})"},
        {R"({"sockopt":{"mark":1}})", R"({"mark":1})"},
        {R"({"sockOpt":{"mark":1}})", R"({"mark":1})"},
        {R"({"so":{"mark":1}})", R"({"mark":1})"},
        {R"({"streamSettings":{"sockopt":{"mark":2}}})", R"({"mark":2})"},
        {R"({"ss":{"sockOpt":{"mark":2}}})", R"({"mark":2})"},
        {R"({"_korvalen_streamSettings":{"so":{"mark":2}}})", R"({"mark":2})"},
        {R"({"fragment":{"packets":"1-3"}})", R"({"fragment":{"packets":"1-3"}})"},
        {R"({"fragmentOpt":{"length":"10"}})", R"({"fragment":{"length":"10"}})"},
        {R"({"fragment_opt":{"interval":"5"}})", R"({"fragment":{"interval":"5"}})"},
        {R"({"fragmentPackets":"tlshello"})", R"({"fragment":{"packets":"tlshello"}})"},
        {R"({"fragment_packets":"tlshello"})", R"({"fragment":{"packets":"tlshello"}})"},
        {R"({"fragment-packets":"tlshello"})", R"({"fragment":{"packets":"tlshello"}})"},
        {R"({"fragmentLength":"10"})", R"({"fragment":{"length":"10"}})"},
        {R"({"fragment_length":"10"})", R"({"fragment":{"length":"10"}})"},
        {R"({"fragment-length":"10"})", R"({"fragment":{"length":"10"}})"},
        {R"({"fragmentInterval":"5"})", R"({"fragment":{"interval":"5"}})"},
        {R"({"fragment_interval":"5"})", R"({"fragment":{"interval":"5"}})"},
        {R"({"fragment-interval":"5"})", R"({"fragment":{"interval":"5"}})"},
    };
    // Puts the tested key behind three unrelated ones, so a first pass that looks only for known
    // keys must find it by name. A spelling missing from that list would make the reader report
    // absence here, although the reader itself handles the key.
    const auto withNeighbours = [](const char* options) {
        Json o = Json::parse(R"({"server":"s","port":1,"security":"tls"})");
        const Json own = Json::parse(options);
        for (const auto& [key, value] : own.items())
            o[key] = value;
        return o;
    };
    for (const auto& [options, expected] : sockoptCases) {
        const auto result = opt::sockoptOf(withNeighbours(options));
        EXPECT_EQ(result ? result->dump() : std::string("absent"), expected) << options;
    }
    // The first four are flat spellings. The rest put "hr" inside each nested map that is
    // searched, so a container missing from the list shows up too.
    const char* raceCases[] = {
        R"({"handshakeRace":3})", R"({"handshake_race":3})", R"({"handshake-race":3})", R"({"hr":3})",
        R"({"realitySettings":{"hr":3}})", R"({"reality-opts":{"hr":3}})", R"({"realityOpts":{"hr":3}})",
        R"({"tlsSettings":{"hr":3}})", R"({"tls-settings":{"hr":3}})", R"({"tls-opts":{"hr":3}})",
        R"({"tlsOpts":{"hr":3}})",
    };
    for (const char* options : raceCases)
        EXPECT_EQ(opt::handshakeRaceOf(withNeighbours(options)), 3) << options;
}

TEST(OptionReaders, FragmentOfPrefersTheFragmentMapPerMember)
{
    // The choice is made for each member separately. "packets" comes from the map although a flat
    // value exists, "length" comes from the flat key because the map has none, and the number 5 is
    // written as the text "5".
    const auto f = opt::fragmentOf(j(R"({"fragment":{"packets":"1-3","interval":5},"fragmentLength":"100",
                                          "fragment_packets":"ignored"})"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->dump(), R"({"packets":"1-3","length":"100","interval":"5"})");
    // If no member has a usable value, the result is absent and not an empty map.
    EXPECT_FALSE(opt::fragmentOf(j(R"({"fragment":{"packets":""}})")));
}

TEST(OptionReaders, HandshakeRaceOfTriesFlatAliasesThenNestedMaps)
{
    EXPECT_EQ(opt::handshakeRaceOf(j(R"({"hr":"3"})")), 3);
    // The first present alias decides, even when it is no number.
    EXPECT_EQ(opt::handshakeRaceOf(j(R"({"handshakeRace":"x","hr":"3"})")), std::nullopt);
    EXPECT_EQ(opt::handshakeRaceOf(j(R"({"reality-opts":{"handshake_race":2}})")), 2);
    // A container that is no map is skipped and the next one is tried; the real 4.0 then reads as
    // 4.
    EXPECT_EQ(opt::handshakeRaceOf(j(R"({"tlsSettings":"no map","tls-opts":{"hr":4.0}})")), 4);
    EXPECT_EQ(opt::handshakeRaceOf(j(R"({})")), std::nullopt);
}

TEST(OptionReaders, TemplateIdOfSearchesOptionsSubMapAndPersonaPack)
{
    EXPECT_EQ(opt::templateIdOf(j(R"({"personaPack":{"template":{"template_id":"T9"}}})")), "T9");
    EXPECT_EQ(opt::templateIdOf(j(R"({"personaPack":{"templateId":"P1"}})")), "P1");
    // The "lurmond" map is searched before the persona pack, so "L1" wins over "P1".
    EXPECT_EQ(opt::templateIdOf(j(R"({"lurmond":{"tid":"L1"},"personaPack":{"templateId":"P1"}})")), "L1");
    EXPECT_EQ(opt::templateIdOf(j(R"({"tid":5})")), "5");
    // An empty value under the first spelling ends the search; the filled "tid" after it is not
    // used.
    EXPECT_EQ(opt::templateIdOf(j(R"({"templateId":"","tid":"ignored"})")), std::nullopt);
    EXPECT_EQ(opt::templateIdOf(j(R"({"streamSettings":{"lurmond":{"template-id":"S1"}}})")), "S1");
    // "streamSettings" is a map without a lurmond map: "ss" is not consulted.
    EXPECT_EQ(opt::templateIdOf(j(R"({"streamSettings":{},"ss":{"lurmond":{"tid":"X"}}})")), std::nullopt);
}

TEST(OptionReaders, LurmondExtrasOfMergesOptionsAndSubMapInFixedOrder)
{
    // The outer options win over the "lurmond" map, so "cover-traffic" gives "o" and not "l". The
    // blank "coverRoutes" is dropped, the number 5 becomes text, and "tid" is stored as
    // "templateId".
    const Json options = j(R"({"race":{"n":1},"cover-traffic":"o",
        "lurmond":{"coverTraffic":"l","coverRoutes":"  ","persona":5,"tid":"L1"}})");
    EXPECT_EQ(opt::lurmondExtrasOf(options).dump(),
              R"({"coverTraffic":"o","persona":"5","race":{"n":1},"templateId":"L1"})");

    // Fragment values are also found inside the socket map, but appear in the result as a
    // "fragment" member of their own.
    EXPECT_EQ(opt::lurmondExtrasOf(j(R"({"sockopt":{"fragmentPackets":"tlshello"}})")).dump(),
              R"({"fragment":{"packets":"tlshello"}})");
    EXPECT_EQ(opt::lurmondExtrasOf(j(R"({"persona":null,"coverRoutes":[1]})")).dump(), R"({"coverRoutes":[1]})");
    // Input that is no map gives an empty object, so a caller can go through the result without
    // testing for absence.
    EXPECT_EQ(opt::lurmondExtrasOf(Json("not a map")).dump(), "{}");
}

// JSON has no form for NaN, so the value becomes null while its key stays in place; the integer
// and the finite real beside it are unchanged.
TEST(OptionReaders, JsonDeepCopyDropsNonFiniteReals)
{
    Json v = Json::object();
    v["a"] = std::numeric_limits<double>::quiet_NaN();
    v["b"] = Json::array({1, 2.5});
    EXPECT_EQ(opt::jsonDeepCopy(v).dump(), R"({"a":null,"b":[1,2.5]})");
}

TEST(OptionReaders, TrimmedRemovesUnicodeSpaces)
{
    // The escapes are the UTF-8 bytes of the no-break space U+00A0 and the ideographic space
    // U+3000, which a trim limited to ASCII would leave. The space between x and y stays, as only
    // the ends are trimmed.
    EXPECT_EQ(opt::trimmed("\xC2\xA0 x y\t\xE3\x80\x80"), "x y");
    EXPECT_EQ(opt::trimmed(" \n"), "");
}

}  // namespace
