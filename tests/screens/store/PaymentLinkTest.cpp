/*
 * Checks which payment links may be opened, how they are handed to the system, and how a payment
 * method record is parsed. A link passes a filter on its scheme and host first; openPaymentUrl
 * gives just accepted links to an opener, and launch can serve as that opener by trying a list of
 * steps in turn. The tests use recording lambdas as openers and steps, so they can tell which URL
 * arrived, how often, and that a refused link never got there.
 */
#include <gtest/gtest.h>

#include "foundation/Errors.h"
#include "screens/store/PaymentLink.h"
#include "screens/store/PaymentMethod.h"

namespace {

TEST(PaymentLink, OnlyWebAddressesAreOpenedOnAnyHost)
{
    using K = paymentlink::Kind;
    struct Case { const char* url; K kind; };
    const Case cases[] = {
        {"https://pay.example.net/checkout?id=1&sig=a%20b", K::Web},
        {"http://127.0.0.1:8080/pay/1", K::Web},
        {"HTTPS://Pay.Example.NET/x", K::Web},
        {"", K::Empty},
        {"   ", K::Empty},
        // Merely beginning with "http" is not enough.
        {"httpx://pay.example.net/", K::Unusable},
        {"http-pay://order/1", K::Unusable},
        {"alipays://platformapi/startapp?appId=1", K::Unusable},
        {"weixin://wxpay/bizpayurl?pr=1", K::Unusable},
        {"file:///etc/passwd", K::Unusable},
        {"javascript:alert(1)", K::Unusable},
        {"not a url at all", K::Unusable},
        {"https://", K::Unusable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(paymentlink::classify(c.url), c.kind) << c.url;
}

TEST(PaymentLink, OpensTheUrlUnchangedThroughTheOpener)
{
    QList<QUrl> opened;
    bool succeed = true;
    // Reads succeed by reference, so the same opener can be switched to failing halfway through
    // the test.
    const paymentlink::Opener opener = [&](const QUrl& u) {
        opened << u;
        return succeed;
    };
    const QString url = "https://pay.example.net/checkout?order=1&amount=15.00&sign=abc";
    EXPECT_EQ(paymentlink::openPaymentUrl(url, opener), paymentlink::OpenResult::Opened);
    ASSERT_EQ(opened.size(), 1);
    // The query holds the order, the amount and a signature, so the address must come out
    // character for character as it went in.
    EXPECT_EQ(opened.first().toString(QUrl::FullyEncoded), url);
    succeed = false;
    EXPECT_EQ(paymentlink::openPaymentUrl(url, opener), paymentlink::OpenResult::LaunchFailed);
    EXPECT_EQ(paymentlink::openPaymentUrl("alipays://platformapi/x", opener), paymentlink::OpenResult::Refused);
    EXPECT_EQ(paymentlink::openPaymentUrl("", opener), paymentlink::OpenResult::Refused);
    // Two web links were tried, one opened and one failed; the two refused ones add nothing.
    EXPECT_EQ(opened.size(), 2);  // nothing else reached the opener
}

TEST(PaymentLink, EachLaunchStepIsTriedInTurnUntilOneOpensTheUnchangedUrl)
{
    enum Outcome { Opens, Refuses, Throws };
    struct Case {
        QList<Outcome> outcomes;
        bool opened;
        int tried;
    };
    // tried counts the steps that were called. A step that refuses or throws passes the link on to
    // the next; the first success ends the chain, and an empty list of steps counts as not opened.
    const Case cases[] = {
        {{Opens, Opens}, true, 1},      // the browser took it: nothing else is tried
        {{Refuses, Opens}, true, 2},
        {{Throws, Opens}, true, 2},     // an error in one step is not the end
        {{Refuses, Refuses}, false, 2},
        {{Throws, Throws}, false, 2},
        {{}, false, 0},
    };
    const QUrl url(QStringLiteral("https://pay.example.net/p?order=1&amount=15.00&sign=a^b"), QUrl::TolerantMode);
    for (const Case& k : cases) {
        QList<QUrl> seen;
        QList<paymentlink::LaunchStep> steps;
        for (const Outcome o : k.outcomes)
            steps.append({QStringLiteral("step%1").arg(steps.size()), [&seen, o](const QUrl& u) {
                              seen << u;
                              if (o == Throws)
                                  throw StateError("no handler");
                              return o == Opens;
                          }});
        SCOPED_TRACE(k.outcomes.size());
        EXPECT_EQ(paymentlink::launch(url, steps), k.opened);
        ASSERT_EQ(seen.size(), k.tried);
        for (const QUrl& u : seen)
            EXPECT_EQ(u.toEncoded(), url.toEncoded());
    }
}

TEST(PaymentLink, AWebLinkTheBrowserRefusesGoesToTheHandlerStep)
{
    // The whole chain as the checkout uses it: the filter first, then each step in turn.
    QStringList tried;
    const QList<paymentlink::LaunchStep> steps = {
        {"external", [&](const QUrl&) { tried << "external"; return false; }},
        {"handler", [&](const QUrl& u) { tried << "handler:" + u.scheme(); return true; }},
    };
    // Has the shape openPaymentUrl expects of an opener, so the filter and the steps run together
    // as one path.
    const paymentlink::Opener chain = [&](const QUrl& u) { return paymentlink::launch(u, steps); };
    EXPECT_EQ(paymentlink::openPaymentUrl("http://pay.example.net/x?a=1&b=2", chain), paymentlink::OpenResult::Opened);
    EXPECT_EQ(tried, (QStringList{"external", "handler:http"}));
    tried.clear();
    EXPECT_EQ(paymentlink::openPaymentUrl("alipays://platformapi/x", chain), paymentlink::OpenResult::Refused);
    EXPECT_TRUE(tried.isEmpty());  // the filter stops it before any step
}

TEST(PaymentMethod, ParsesTheMethodRecordStrictly)
{
    // Strict means that a present value must have the right type: an id given as text or a numeric
    // icon throws FormatError, as does a record that is not an object. Absent fields are
    // tolerated, so a missing id becomes 0, and a null icon becomes empty text.
    const PaymentMethod full = PaymentMethod::fromJson(Json{{"id", 3}, {"name", "Card"}, {"payment", "stripe"}, {"icon", "https://x/i.png"}});
    EXPECT_EQ(full.id, 3);
    EXPECT_EQ(full.name, "Card");
    EXPECT_EQ(full.icon, "https://x/i.png");
    EXPECT_EQ(PaymentMethod::fromJson(Json{{"name", "Only"}}).id, 0);
    EXPECT_EQ(PaymentMethod::fromJson(Json{{"id", 1}, {"icon", nullptr}}).icon, "");
    EXPECT_THROW(PaymentMethod::fromJson(Json{{"id", "3"}}), FormatError);
    EXPECT_THROW(PaymentMethod::fromJson(Json{{"id", 1}, {"icon", 5}}), FormatError);
    EXPECT_THROW(PaymentMethod::fromJson(Json{{"id", 1}, {"payment", 1}}), FormatError);
    EXPECT_THROW(PaymentMethod::fromJson(Json::array()), FormatError);
}

}  // namespace
