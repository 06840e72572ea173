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
    const paymentlink::Opener opener = [&](const QUrl& u) {
        opened << u;
        return succeed;
    };
    const QString url = "https://pay.example.net/checkout?order=1&amount=15.00&sign=abc";
    EXPECT_EQ(paymentlink::open(url, opener), paymentlink::OpenResult::Opened);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().toString(QUrl::FullyEncoded), url);
    succeed = false;
    EXPECT_EQ(paymentlink::open(url, opener), paymentlink::OpenResult::LaunchFailed);
    EXPECT_EQ(paymentlink::open("alipays://platformapi/x", opener), paymentlink::OpenResult::Refused);
    EXPECT_EQ(paymentlink::open("", opener), paymentlink::OpenResult::Refused);
    EXPECT_EQ(opened.size(), 2);  // nothing else reached the opener
}

TEST(PaymentMethod, ParsesTheMethodRecordStrictly)
{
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
