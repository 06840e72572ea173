#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "subscription/ShareLinks.h"

using namespace shareLinks;

namespace {

std::string b64(const std::string& text, bool urlSafe = false)
{
    const auto opts = urlSafe ? (QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                              : QByteArray::Base64Encoding;
    return QByteArray::fromStdString(text).toBase64(opts).toStdString();
}

QStringList namesOf(const QList<ServerNode>& nodes)
{
    QStringList names;
    for (const auto& n : nodes)
        names << n.name;
    return names;
}

TEST(ShareLinkDecoding, DecodeBase64UrlPadsAndTranslatesAlphabet)
{
    EXPECT_EQ(decodeBase64Url("YQ"), "a");
    EXPECT_EQ(decodeBase64Url("YQ=="), "a");
    EXPECT_EQ(decodeBase64Url("Pz8_"), "???");
    EXPECT_EQ(decodeBase64Url("Pz8/"), "???");
    EXPECT_EQ(decodeBase64Url(""), "");
    for (const char* bad : {"a", "Y Q", "/w", "YQ=a", "=YQ="})
        EXPECT_THROW(decodeBase64Url(bad), FormatError) << bad;
}

TEST(ShareLinkDecoding, DecodeBase64UrlNamesTheFaultWhereverItStands)
{
    // Long enough that the fault sits in a quad before the last one as well as in the last.
    const std::string body = b64(std::string(300, 'x') + "\xe9\xa6\x99", true);
    EXPECT_EQ(decodeBase64Url(body), std::string(300, 'x') + "\xe9\xa6\x99");
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"YWJj" + body.substr(4, 8) + "Y*Jj" + body.substr(16), "Invalid character"},
        {body.substr(0, 8) + "YQ==" + body.substr(12), "Invalid padding"},
        {body.substr(0, 8) + "Y=Jj" + body.substr(12), "Invalid padding"},
        {body + "YQ=a", "Invalid character"},
        {body + "Y===", "Invalid padding"},
        {body + "a", "Invalid padding"},  // padded to "a===": one character cannot stand alone
        {b64("\xff\xfe" + std::string(12, 'a'), true), "Invalid UTF-8 byte sequence"},
    };
    for (const auto& c : cases) {
        try {
            decodeBase64Url(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message().toStdString(), c.reason) << c.text;
        }
    }
}

TEST(ShareLinkDecoding, NameFromFragmentDecodesOrKeepsTheFragment)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "vless"},
        {"%E9%A6%99%E6%B8%AF%2001", "香港 01"},
        {"香港", "香港"},
        {"a+b", "a+b"},
        {"50%zz", "50%zz"},
        {"%FF", "%FF"},
        {"%E9%A6", "%E9%A6"},
        {"%4", "%4"},
    };
    for (const auto& [fragment, expected] : cases)
        EXPECT_EQ(nameFromFragment(fragment, "vless"), expected) << fragment;
}

TEST(ShareLinkDecoding, CommaJoinedTextJoinsTrimmedItems)
{
    EXPECT_EQ(commaJoinedText(Json::parse(R"([" a ", "", "b"])")), "a,b");
    EXPECT_EQ(commaJoinedText(Json(" x ")), "x");
    EXPECT_EQ(commaJoinedText(Json(5)), "5");
    EXPECT_EQ(commaJoinedText(Json::array()), std::nullopt);
    EXPECT_EQ(commaJoinedText(Json("  ")), std::nullopt);
    EXPECT_EQ(commaJoinedText(Json()), std::nullopt);
}

TEST(ShareLinkDecoding, TryDecodeJsonAndRuntimePathList)
{
    EXPECT_EQ(tryDecodeJson(Json("  ")), std::nullopt);
    EXPECT_EQ(tryDecodeJson(Json("{bad")), std::nullopt);
    EXPECT_EQ(tryDecodeJson(Json("[1]"))->dump(), "[1]");
    EXPECT_EQ(tryDecodeJson(Json(std::string(200, '[') + std::string(200, ']'))), std::nullopt);

    using List = std::vector<std::string>;
    EXPECT_EQ(parseRuntimePathList(Json("a, b,,c")), (List{"a", "b", "c"}));
    EXPECT_EQ(parseRuntimePathList(Json(R"(["/x", " ", 3])")), (List{"/x", "3"}));
    EXPECT_EQ(parseRuntimePathList(Json(R"([" ", ""])")), std::nullopt);
    EXPECT_EQ(parseRuntimePathList(Json(" ")), std::nullopt);
}

TEST(ShareLinkDecoding, IsShareLinkContentIgnoresCaseButNotLeadingBlanks)
{
    EXPECT_TRUE(isShareLinkContent("VMESS://abc"));
    EXPECT_TRUE(isShareLinkContent("hy2://x"));
    EXPECT_FALSE(isShareLinkContent(" vmess://abc"));
    EXPECT_FALSE(isShareLinkContent("https://sub.example/a"));
    EXPECT_FALSE(isShareLinkContent(""));
}

TEST(ParseShareLinks, EmptyAndBlankTextsGiveNothing)
{
    EXPECT_TRUE(parseShareLinks(std::string_view("")).isEmpty());
    EXPECT_TRUE(parseShareLinks(std::string_view(" \n\t\r\n")).isEmpty());
}

TEST(ParseShareLinks, SplitsAtEveryLineEndAndKeepsOrderAndRepeats)
{
    const auto nodes = parseShareLinks(std::string_view(
        "trojan://p@a.example:1#A\r\n  trojan://p@b.example:2#B  \rtrojan://p@c.example:3#C\n\n"
        "trojan://p@c.example:3#C\nunknown://x\nVMESS://abc\nvmess://!!!\n"));
    EXPECT_EQ(namesOf(nodes), (QStringList{"A", "B", "C", "C"}));
    ASSERT_EQ(nodes.size(), 4);
    EXPECT_TRUE(nodes[2].sameContentAs(nodes[3]));
}

TEST(ParseShareLinks, WholeTextBase64IsDecodedEvenWhenBrokenOverLines)
{
    const std::string plain = "trojan://p@a.example:443#A\ntrojan://p@b.example:443#B";
    std::string wrapped = b64(plain);
    for (size_t i = 10; i < wrapped.size(); i += 11)
        wrapped.insert(i, "\n");
    EXPECT_EQ(namesOf(parseShareLinks(std::string_view("  " + wrapped + " \n"))), (QStringList{"A", "B"}));

    // URL-safe alphabet without padding, one link without a line break.
    EXPECT_EQ(namesOf(parseShareLinks(std::string_view(b64("trojan://p@a.example:443?x=%3F%3F%3F#S", true)))),
              (QStringList{"S"}));
}

TEST(ParseShareLinks, ANodeThatIsNotUtf8TextIsDroppedLoggedAndTheOthersKept)
{
    Log::setCapture(true);
    Log::clearCaptured();
    const std::string vmessJunk = "vmess://" + b64("{\"add\": \"c.example\", \"port\": 443, \"ps\": \"\xff\xfe\"}");
    const struct {
        const char* name;
        std::string subscription;
        QStringList kept;
        const char* logged;
    } cases[] = {
        {"a line of the decoded list", b64("trojan://p@a.example:443#A\ntrojan://p@b.example:443#B\xc3\x28\ntrojan://p@c.example:443#C\n"),
         {"A", "C"}, "[ShareLinks] node on line 2 dropped (28 bytes): not UTF-8 text"},
        {"the content of a vmess link", b64("trojan://p@a.example:443#A\n" + vmessJunk + "\ntrojan://p@c.example:443#C\n"),
         {"A", "C"}, "[ShareLinks] node dropped ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log::clearCaptured();
        EXPECT_EQ(namesOf(parseShareLinks(std::string_view(c.subscription))), c.kept);
        const QStringList lines = Log::captured();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(c.logged); }), 1)
            << lines.join('\n').toStdString();
        // The dropped line's text (its password) never reaches the log.
        EXPECT_FALSE(lines.join('\n').contains("b.example"));
    }
    Log::setCapture(false);
    Log::clearCaptured();
}

TEST(ParseShareLinks, ManyDroppedLinesAreToldAsAFewSamplesAndACount)
{
    // A hostile list of bad lines costs a few log lines, not one a line; every good line is still read and
    // every bad one still counted.
    const auto many = [](const std::string& line, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += line + "\n";
        return out;
    };
    const std::string good = "trojan://p@a.example:443#A\n";
    const struct {
        const char* name;
        std::string subscription;
        const char* sample;  // the line each logged drop starts with
        const char* more;    // the closing count
    } cases[] = {
        {"vmess links that do not read", good + many("vmess://!!!!", 500) + good, "[ShareLinks] node dropped (",
         "[ShareLinks] 497 more nodes dropped, not logged one by one"},
        {"decoded lines that are not UTF-8", b64(good + many("trojan://p@b.example:443#B\xc3\x28", 500) + good),
         "[ShareLinks] node on line ", "[ShareLinks] 497 more nodes dropped, not logged one by one"},
        {"vesprin links refused", good + many("vesprin://#n", 500) + good, "[ServerNode] fromLinkVesprin: empty payload",
         "[ServerNode] fromLinkVesprin: 497 more links refused, not printed one by one"},
    };
    Log::setCapture(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log::clearCaptured();
        qsizetype skipped = 0;
        EXPECT_EQ(namesOf(parseShareLinks(std::string_view(c.subscription), &skipped)), (QStringList{"A", "A"}));
        EXPECT_EQ(skipped, 500);
        const QStringList lines = Log::captured();
        EXPECT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(c.sample); }), 3)
            << lines.join('\n').toStdString();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(c.more); }), 1)
            << lines.join('\n').toStdString();
    }
    Log::setCapture(false);
    Log::clearCaptured();
}

TEST(ParseShareLinks, UndecodableBase64IsReadUnchanged)
{
    // Length remainder 1: three "=" appended, decoding fails, the text stays and matches no prefix.
    EXPECT_TRUE(parseShareLinks(std::string_view("abcde")).isEmpty());
    // Decodes, but to text with neither "://" nor a line feed.
    EXPECT_TRUE(parseShareLinks(std::string_view(b64("just words"))).isEmpty());
}

TEST(ParseShareLinks, JunkAndHugeInputGiveNoCrash)
{
    std::mt19937 rng(7);
    std::string junk(1 << 16, '\0');
    for (auto& c : junk)
        c = static_cast<char>(rng());
    junk += "\ntrojan://p@a.example:1#\xff\xfe";
    const auto nodes = parseShareLinks(std::string_view(junk));
    // The junk name bytes are repaired, never copied into a node as invalid UTF-8.
    ASSERT_FALSE(nodes.isEmpty());
    EXPECT_TRUE(isValidUtf8(nodes.last().name.toStdString()));

    const std::string longLink = "trojan://p@a.example:1?x=" + std::string(64 * 1024, 'y') + "#L";
    EXPECT_EQ(namesOf(parseShareLinks(std::string_view(longLink))), (QStringList{"L"}));
    EXPECT_TRUE(parseShareLinks(std::string_view(std::string(20 * 1024 * 1024, 'A'))).isEmpty());
}

}  // namespace
