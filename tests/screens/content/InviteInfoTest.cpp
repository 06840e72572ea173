/*
 * Checks the plain functions behind the invite page with tables of inputs: building the invite
 * link, reading the panel's reply into an InviteInfo and writing money. No controller, cache or
 * clock takes part. The tables fix which input is merely absent, giving an empty or zero result,
 * and which is wrong, giving a reason or a FormatError.
 */
#include <gtest/gtest.h>

#include <limits>

#include "foundation/Errors.h"
#include "screens/store/InviteInfo.h"

namespace {

TEST(InviteInfo, TheInviteLinkIsBuiltFromTheDomainAndTheEscapedCode)
{
    struct Case {
        const char* domain;
        const char* code;
        const char* url;
    };
    // Spaces around the domain and one trailing slash are dropped before /#/auth/register?code= is
    // added, so a domain ending in two slashes keeps one and the link has // before the hash. A
    // host with a port must not have its name taken for a scheme. The code is percent-encoded as
    // UTF-8, so 码 becomes %E7%A0%81.
    const Case cases[] = {
        {"https://panel.example.com", "DEMO2026", "https://panel.example.com/#/auth/register?code=DEMO2026"},
        {"https://panel.example.com/", "DEMO2026", "https://panel.example.com/#/auth/register?code=DEMO2026"},
        {"https://panel.example.com//", "A1", "https://panel.example.com//#/auth/register?code=A1"},
        {"  https://panel.example.com/  ", "A1", "https://panel.example.com/#/auth/register?code=A1"},
        // A domain without a scheme is reached over https; a scheme the provider wrote stays.
        {"panel.example.com", "A1", "https://panel.example.com/#/auth/register?code=A1"},
        {" panel.example.com/ ", "A1", "https://panel.example.com/#/auth/register?code=A1"},
        {"http://panel.example.com", "A1", "http://panel.example.com/#/auth/register?code=A1"},
        {"https://panel.example.com", "a b&c=d#e", "https://panel.example.com/#/auth/register?code=a%20b%26c%3Dd%23e"},
        {"https://panel.example.com", "码", "https://panel.example.com/#/auth/register?code=%E7%A0%81"},
        {"https://panel.example.com", "", ""},
        {"   ", "A1", ""},
        {"", "A1", ""},
        {"panel.example.com:8443", "A1", "https://panel.example.com:8443/#/auth/register?code=A1"},
        {"HTTPS://Panel.example.com", "A1", "HTTPS://Panel.example.com/#/auth/register?code=A1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " + " + c.code);
        QString why;
        EXPECT_EQ(buildInviteUrl(QString::fromUtf8(c.domain), QString::fromUtf8(c.code), &why), QString::fromUtf8(c.url));
        // A blank domain or code gives no link but no reason either: nothing was set, so there is
        // nothing to report.
        EXPECT_TRUE(why.isEmpty()) << why.toStdString();
    }
}

TEST(InviteInfo, AnInviteDomainThatIsNoWebAddressGivesNoLinkAndSaysWhy)
{
    // The link is handed to others and put in a QR code: only http(s) with a host makes one.
    const char* refused[] = {
        "javascript://alert(1)",
        "JavaScript://alert(1)/",
        "file:///etc",
        "ftp://panel.example.com",
        "data://text/html,x",
        "korvalenx://login",
        "://panel.example.com",
        "https://",
        "http:///path",
        "//panel.example.com",
        "https://pa nel.example.com",
    };
    for (const char* domain : refused) {
        SCOPED_TRACE(domain);
        QString why;
        EXPECT_EQ(buildInviteUrl(QString::fromUtf8(domain), "A1", &why), "");
        // The reason is what separates a refused domain from a blank one, as both give an empty
        // link.
        EXPECT_FALSE(why.isEmpty());
    }
}

TEST(InviteInfo, ReadsTheReplyAndKeepsOnlyFiguresTheBackendSent)
{
    struct Case {
        const char* reply;
        qint64 count;
        double payback;
        const char* code;
        std::optional<double> rate;
        std::optional<double> pending;
    };
    // Where fields compete, codes wins over code, count over invite_num and commission over
    // payback_sum; the first row has them all and reads 1, 320 and FIRST. A missing count or sum
    // is 0, but a missing rate or pending sum stays absent. Those two also accept a number as
    // text, so "12.5" is read and "soon" counts as not sent.
    const Case cases[] = {
        {R"({"codes":[{"code":"FIRST"},{"code":"SECOND"}],"code":"OTHER","count":1,"invite_num":2,"commission":320,"payback_sum":640})",
         1, 320, "FIRST", std::nullopt, std::nullopt},
        {R"({"codes":["T1","T2"],"invite_num":3,"payback_sum":12.5})", 3, 12.5, "T1", std::nullopt, std::nullopt},
        {R"({"codes":[],"code":"FALLBACK"})", 0, 0, "FALLBACK", std::nullopt, std::nullopt},
        {R"({})", 0, 0, "", std::nullopt, std::nullopt},
        {R"({"count":4,"commission":100,"code":"C","commission_rate":20,"commission_pending":150})", 4, 100, "C", 20.0, 150.0},
        {R"({"code":"C","commission_rate":"12.5","commission_pending":"soon"})", 0, 0, "C", 12.5, std::nullopt},
        {R"({"code":"C","commission_rate":null})", 0, 0, "C", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const InviteInfo info = InviteInfo::fromReply(Json::parse(c.reply));
        EXPECT_EQ(info.inviteCount, c.count);
        EXPECT_DOUBLE_EQ(info.paybackSum, c.payback);
        EXPECT_EQ(info.code, QString::fromUtf8(c.code));
        EXPECT_EQ(info.commissionRate, c.rate);
        EXPECT_EQ(info.pendingCommission, c.pending);
        // What the cache keeps reads back the same.
        EXPECT_EQ(InviteInfo::fromRecord(info.toRecord()), info);
    }
    // The count and the sum are stricter than the optional figures: text or a fraction in a count
    // throws, as does a sum sent as text or a reply that is not an object.
    for (const char* bad : {R"({"count":"3"})", R"({"invite_num":1.5})", R"({"commission":"5"})", R"([1])"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(InviteInfo::fromReply(Json::parse(bad)), FormatError);
    }
}

TEST(InviteInfo, MoneyIsTheHundredthsThePanelSendsShownInCurrencyUnits)
{
    EXPECT_EQ(formatInviteMoney(640), "¥6.40");
    EXPECT_EQ(formatInviteMoney(320), "¥3.20");
    // 12.5 hundredths are 0.125, and the half is rounded up to 0.13.
    EXPECT_EQ(formatInviteMoney(12.5), "¥0.13");
    EXPECT_EQ(formatInviteMoney(100000), "¥1000.00");
    EXPECT_EQ(formatInviteMoney(0), "¥0.00");
    // Not-a-number shows as zero, so the page never prints it as an amount.
    EXPECT_EQ(formatInviteMoney(std::numeric_limits<double>::quiet_NaN()), "¥0.00");
}

}  // namespace
