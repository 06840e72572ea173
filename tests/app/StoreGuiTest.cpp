// The store and content tabs driven as a user would, against the local panel: the plan's usage on the
// subscription tab, the plan store, a checkout with a coupon and a payment method whose page leaves the
// client through the URL filter (recorded, not opened), the new order in the history and its cancel; the
// announcements in Markdown and HTML with their links for a reader and the keyboard, and the invite code
// with its QR code.
#include <QAccessible>
#include <QFile>
#include <QProcess>
#include <QUrl>
#include <QUrlQuery>

#include "GuiTestFixture.h"

namespace {
// The client's rich-content kinds (RichContentDocument::Type).
constexpr int kMarkdown = 1;
constexpr int kHtml = 2;
}  // namespace

class StoreGuiTest : public ClientGuiTest {
protected:
    void SetUp() override
    {
        // The development build's opener appends each URL it would open to this file instead of opening it.
        m_openedUrlsFile = m_home.path() + "/opened-urls.txt";
        qputenv("VABRIX_OPENED_URLS_FILE", m_openedUrlsFile.toUtf8());
    }
    void TearDown() override
    {
        ClientGuiTest::TearDown();
        qunsetenv("VABRIX_OPENED_URLS_FILE");
        control(Json{{"pay_url", nullptr}, {"notices_extra", nullptr}});
    }

    bool signIn()
    {
        startClient(panelUrl());
        return signInWithDemoAccount();
    }
    Json valueOf(const char* object, int index, const char* property)
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", object}, {"index", index}, {"property", property}});
        return r.contains("value") ? r["value"] : Json();
    }
    QString textAt(const char* object, int index, const char* property)
    {
        const Json v = valueOf(object, index, property);
        return v.is_string() ? json::qstr(v.get<std::string>()) : QString();
    }
    void tapAt(const char* object, int index) { command(Json{{"cmd", "tap"}, {"object", object}, {"index", index}}); }
    bool shown(const char* object) { return command(Json{{"cmd", "find"}, {"object", object}})["ok"] == true; }
    // A dialog is a popup, found whether open or not: its own state says whether the user sees it.
    bool dialogOpen(const char* object) { return valueOf(object, 0, "opened") == true; }
    bool dialogOpens(const char* object) { return waitUntil([&] { return dialogOpen(object); }, std::chrono::seconds(60)); }
    // The index of the visible object of that name whose property has that text, or -1.
    int indexWhere(const char* object, const char* property, const QString& value)
    {
        for (int i = 0, n = count(object); i < n; ++i)
            if (textAt(object, i, property) == value)
                return i;
        return -1;
    }
    // Back out of every side page to the tabs.
    bool closeSidePages()
    {
        return waitUntil([&] {
            if (!shown("sidePageBack"))
                return true;
            tap("sidePageBack");
            return false;
        }, std::chrono::seconds(30));
    }
    // The profile tab's order history. A tap on the tab while the page before it is still leaving can go
    // to that page, as it would for a user, who taps again.
    bool openOrderHistory()
    {
        if (!waitUntil([&] {
                if (visible("profileOrdersRow", std::chrono::seconds(1)))
                    return true;
                tap("navProfile");
                return visible("profileOrdersRow", std::chrono::seconds(5));
            }, std::chrono::seconds(60)))
            return false;
        tap("profileOrdersRow");
        return visible("orderHistoryPage");
    }
    // The method dialog's amount of that kind ("balance", "total", "shortfall").
    QString amountRow(const char* kind)
    {
        const int i = indexWhere("paymentAmountRow", "amountKind", QString::fromLatin1(kind));
        return i < 0 ? QString() : textAt("paymentAmountRow", i, "amountText");
    }
    // From the home tab to the checkout of the monthly plan, its monthly period chosen and the balance read.
    void openMonthlyCheckout()
    {
        tap("navSubscription");
        ASSERT_TRUE(visible("subscriptionPage"));
        ASSERT_TRUE(visible("viewAllPlansButton", std::chrono::seconds(60)));
        tap("viewAllPlansButton");
        ASSERT_TRUE(visible("planStorePage"));
        ASSERT_TRUE(waitUntil([&] { return indexWhere("planCard", "planName", "Demo Monthly") >= 0; }, std::chrono::seconds(60)));
        tapAt("planCard", indexWhere("planCard", "planName", "Demo Monthly"));
        ASSERT_TRUE(visible("v2BoardOrderScreen"));
        ASSERT_TRUE(waitUntil([&] { return text("checkoutPlanName") == "Demo Monthly"; }, std::chrono::seconds(30)));
        const int month = indexWhere("checkoutPeriodChip", "periodKey", "month_price");
        ASSERT_GE(month, 0);
        tapAt("checkoutPeriodChip", month);
        ASSERT_TRUE(waitUntil([&] { return valueOf("checkoutPeriodChip", month, "selected") == true; }, std::chrono::seconds(10)));
        ASSERT_TRUE(waitUntil([&] { return text("checkoutBalanceText") == QString::fromUtf8("¥12.00"); }, std::chrono::seconds(60)))
            << text("checkoutBalanceText").toStdString();
    }
    QStringList openedUrls() const
    {
        QFile f(m_openedUrlsFile);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // Changes the panel's behaviour (null removes a switch); nothing to change while no panel runs.
    static void control(const Json& switches)
    {
        if (!s_state || s_port <= 0)
            return;
        ASSERT_TRUE(controlPanel(switches)) << "the panel did not take " << switches.dump();
    }

    QString m_openedUrlsFile;
};

TEST_F(StoreGuiTest, SeesThePlanUsageBuysAPlanWithACouponThenCancelsTheOrderInTheHistory)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    ASSERT_TRUE(signIn()) << "not signed in";

    // The subscription tab: the demo plan's traffic (100 GB, 15 GB used).
    tap("navSubscription");
    ASSERT_TRUE(visible("subscriptionPage"));
    ASSERT_TRUE(waitUntil([&] { return text("subscriptionPlanName") == "Demo Monthly"; }, std::chrono::seconds(60)))
        << text("subscriptionPlanName").toStdString();
    EXPECT_TRUE(waitUntil([&] { return text("subscriptionTotal") == "100.0GB"; }, std::chrono::seconds(30)))
        << text("subscriptionTotal").toStdString();
    EXPECT_EQ(text("subscriptionUsed"), "15.0GB");
    EXPECT_EQ(text("subscriptionRemaining"), "85.0GB");
    EXPECT_EQ(text("subscriptionPercent"), "15.0%");
    grab("store-subscription");

    // The plan store lists the demo catalogue.
    tap("viewAllPlansButton");
    ASSERT_TRUE(visible("planStorePage"));
    ASSERT_TRUE(waitUntil([&] { return count("planCard") >= 4; }, std::chrono::seconds(60))) << count("planCard");
    QStringList plans;
    for (int i = 0; i < count("planCard"); ++i)
        plans << textAt("planCard", i, "planName");
    for (const char* name : {"Demo Monthly", "Demo Pro", "Demo Two Years", "Demo Traffic Pack"})
        EXPECT_TRUE(plans.contains(name)) << name << " not in " << plans.join(", ").toStdString();
    grab("store-plans");

    // Checkout of the monthly plan with the coupon: the balance (12.00) does not cover it, so a method is chosen.
    const int monthly = indexWhere("planCard", "planName", "Demo Monthly");
    ASSERT_GE(monthly, 0);
    tapAt("planCard", monthly);
    ASSERT_TRUE(visible("v2BoardOrderScreen"));
    ASSERT_TRUE(waitUntil([&] { return text("checkoutPlanName") == "Demo Monthly"; }, std::chrono::seconds(30)));
    ASSERT_EQ(count("checkoutPeriodChip"), 4);
    const int month = indexWhere("checkoutPeriodChip", "periodKey", "month_price");
    ASSERT_GE(month, 0);
    tapAt("checkoutPeriodChip", month);
    ASSERT_TRUE(waitUntil([&] { return valueOf("checkoutPeriodChip", month, "selected") == true; }, std::chrono::seconds(10)));
    ASSERT_TRUE(waitUntil([&] { return text("checkoutBalanceText") == QString::fromUtf8("¥12.00"); }, std::chrono::seconds(60)))
        << text("checkoutBalanceText").toStdString();
    ASSERT_TRUE(visible("checkoutCouponField", std::chrono::seconds(10))) << "no coupon field";
    type("checkoutCouponField", "DEMO10");
    ASSERT_EQ(text("checkoutCouponField"), "DEMO10");
    // Applied, the coupon prices the bar before anything is pressed: 15.00 less 10 % against 12.00.
    tap("checkoutApplyCoupon");
    EXPECT_TRUE(waitUntil([&] { return text("checkoutTotalText") == QString::fromUtf8("¥1.50"); }, std::chrono::seconds(60)))
        << text("checkoutTotalText").toStdString();

    // A payment link of another scheme is refused before it reaches the opener.
    control(Json{{"pay_url", "alipays://platformapi/startapp?appId=1"}});
    tap("checkoutPayButton");
    ASSERT_TRUE(dialogOpens("paymentMethodDialog")) << text("checkoutStatusText").toStdString();
    // The method choice shows the price the panel will charge: 15.00 less 10 %, against 12.00.
    EXPECT_EQ(amountRow("total"), "13.50");
    EXPECT_EQ(amountRow("balance"), "12.00");
    EXPECT_EQ(amountRow("shortfall"), "1.50");
    EXPECT_EQ(text("checkoutTotalText"), QString::fromUtf8("¥1.50"));
    ASSERT_TRUE(waitUntil([&] { return count("paymentMethodRow") == 2; }, std::chrono::seconds(10)));
    tapAt("paymentMethodRow", indexWhere("paymentMethodRow", "methodName", "Demo Pay"));
    ASSERT_TRUE(waitUntil([&] { return shown("checkoutStatusText"); }, std::chrono::seconds(60)));
    const QString refusal = text("checkoutStatusText");
    EXPECT_TRUE(refusal.contains("web address") || refusal.contains(QString::fromUtf8("网页地址"))) << refusal.toStdString();
    EXPECT_FALSE(dialogOpen("paymentOpenedDialog"));
    EXPECT_TRUE(openedUrls().isEmpty()) << openedUrls().join(' ').toStdString();
    control(Json{{"pay_url", nullptr}});

    // The panel's payment page passes the filter and leaves the client, unchanged.
    ASSERT_TRUE(waitUntil([&] { return valueOf("checkoutPayButton", 0, "tapEnabled") == true; }, std::chrono::seconds(30)));
    tap("checkoutPayButton");
    ASSERT_TRUE(dialogOpens("paymentMethodDialog")) << text("checkoutStatusText").toStdString();
    grab("store-payment-methods");
    tapAt("paymentMethodRow", indexWhere("paymentMethodRow", "methodName", "Demo Pay"));
    ASSERT_TRUE(dialogOpens("paymentOpenedDialog")) << text("checkoutStatusText").toStdString();
    ASSERT_EQ(openedUrls().size(), 1) << openedUrls().join(' ').toStdString();
    const QUrl payment(openedUrls().first());
    EXPECT_EQ(payment.scheme(), "https");
    EXPECT_EQ(payment.port(), s_port);
    EXPECT_TRUE(payment.path().startsWith("/pay/")) << payment.toString().toStdString();
    EXPECT_EQ(payment.query(), "from=demo&amp=1");
    const QString tradeNo = payment.path().mid(5);
    ASSERT_FALSE(tradeNo.isEmpty());
    grab("store-payment-opened");

    // Not paid yet: "I have paid" asks the panel, which still has it pending.
    tap("paymentDoneButton");
    ASSERT_TRUE(visible("paymentOpenedStatus", std::chrono::seconds(60)));
    tap("paymentDialogClose");
    ASSERT_TRUE(waitUntil([&] { return !dialogOpen("paymentOpenedDialog"); }, std::chrono::seconds(20)));

    // The order history: the new order comes first, pending at the coupon's price, and is cancelled.
    ASSERT_TRUE(closeSidePages());
    ASSERT_TRUE(openOrderHistory()) << "the order history did not open";
    ASSERT_TRUE(waitUntil([&] { return indexWhere("orderCard", "tradeNo", tradeNo) >= 0; }, std::chrono::seconds(60)))
        << "order " << tradeNo.toStdString() << " not listed";
    const int card = indexWhere("orderCard", "tradeNo", tradeNo);
    EXPECT_EQ(textAt("orderCard", card, "statusKind"), "pending");
    EXPECT_EQ(textAt("orderCard", card, "amountText"), "13.50");
    // The cancel buttons belong, in order, to the cancellable cards: the pending ones.
    int button = 0;
    for (int i = 0; i < card; ++i)
        button += textAt("orderCard", i, "statusKind") == "pending" ? 1 : 0;
    ASSERT_GT(count("orderCancelButton"), button);
    grab("store-order-history");
    tapAt("orderCancelButton", button);
    ASSERT_TRUE(visible("confirmDialogConfirm", std::chrono::seconds(20)));
    tap("confirmDialogConfirm");
    EXPECT_TRUE(waitUntil([&] {
        const int i = indexWhere("orderCard", "tradeNo", tradeNo);
        return i >= 0 && textAt("orderCard", i, "statusKind") == "cancelled";
    }, std::chrono::seconds(60))) << "the order was not cancelled";
}

TEST_F(StoreGuiTest, ACouponThatBringsThePriceWithinTheBalanceIsShownAsABalancePaymentBeforeItPays)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    ASSERT_TRUE(signIn()) << "not signed in";
    const auto ordersAtPanel = [] { return panel("/__state").value("orders", Json::array()).size(); };
    const std::size_t ordersBefore = ordersAtPanel();
    openMonthlyCheckout();
    if (HasFatalFailure())
        return;
    const auto payButtonSays = [&](const char* english, const char* chinese) {
        const QString label = text("checkoutPayButton");
        return label == QString::fromUtf8(english) || label == QString::fromUtf8(chinese);
    };
    // 15.00 against 12.00: 3.00 still to pay, with "Pay".
    EXPECT_EQ(text("checkoutTotalText"), QString::fromUtf8("¥3.00"));
    EXPECT_TRUE(payButtonSays("Pay", "去支付")) << text("checkoutPayButton").toStdString();
    ASSERT_TRUE(visible("checkoutCouponField", std::chrono::seconds(10))) << "no coupon field";
    type("checkoutCouponField", "DEMO3");

    // Typed, not applied: the press checks the coupon, which makes the balance enough. That is not what
    // the screen showed, so nothing is ordered or paid: the screen shows the balance payment instead.
    tap("checkoutPayButton");
    ASSERT_TRUE(waitUntil([&] { return payButtonSays("Pay with balance", "使用余额支付"); }, std::chrono::seconds(60)))
        << text("checkoutPayButton").toStdString() << " / " << text("checkoutStatusText").toStdString();
    ASSERT_TRUE(waitUntil([&] { return valueOf("checkoutPayButton", 0, "tapEnabled") == true; }, std::chrono::seconds(30)));
    EXPECT_EQ(text("checkoutTotalText"), QString::fromUtf8("¥12.00"));
    EXPECT_TRUE(text("checkoutStatusText").contains(QString::fromUtf8("¥12.00"))) << text("checkoutStatusText").toStdString();
    EXPECT_FALSE(dialogOpen("checkoutSuccessDialog"));
    EXPECT_FALSE(dialogOpen("paymentMethodDialog"));
    EXPECT_EQ(ordersAtPanel(), ordersBefore) << "an order was created before the user saw the balance payment";
    EXPECT_EQ(text("checkoutBalanceText"), QString::fromUtf8("¥12.00"));
    grab("store-checkout-coupon-covered");

    // Pressed again, as shown: paid from the balance at the total shown.
    tap("checkoutPayButton");
    ASSERT_TRUE(dialogOpens("checkoutSuccessDialog")) << text("checkoutStatusText").toStdString();
    EXPECT_FALSE(dialogOpen("paymentMethodDialog"));
    EXPECT_TRUE(openedUrls().isEmpty()) << openedUrls().join(' ').toStdString();
    const Json orders = panel("/__state").value("orders", Json::array());
    ASSERT_EQ(orders.size(), ordersBefore + 1);
    EXPECT_EQ(orders.front().value("total_amount", qint64(-1)), 1200);
    tap("checkoutSuccessConfirm");

    // The order the balance paid is the newest one, completed at the coupon's price.
    ASSERT_TRUE(waitUntil([&] { return !shown("v2BoardOrderScreen"); }, std::chrono::seconds(30)));
    ASSERT_TRUE(closeSidePages());
    ASSERT_TRUE(openOrderHistory()) << "the order history did not open";
    ASSERT_TRUE(waitUntil([&] { return count("orderCard") > 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(textAt("orderCard", 0, "statusKind"), "completed");
    EXPECT_EQ(textAt("orderCard", 0, "amountText"), "12.00");
}

TEST_F(StoreGuiTest, ReadsTheAnnouncementsInMarkdownAndHtmlAndFindsTheInviteCodeAndItsQrCode)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    control(Json{{"notices_extra", Json::array({Json{
        {"id", 9}, {"title", "Prices"}, {"created_at", 1765000000},
        {"content", "| Plan | Traffic |\n|---|---|\n| Monthly | 100 GB |\n| Pro | 500 GB |\n\nSee [old prices](http://vabrix.test/old)."}}})}});
    ASSERT_TRUE(signIn()) << "not signed in";

    tap("navAnnouncements");
    ASSERT_TRUE(visible("announcementPage"));
    ASSERT_TRUE(waitUntil([&] { return count("noticeCard") >= 4; }, std::chrono::seconds(60))) << count("noticeCard");
    const auto bodyOf = [&](const QString& title) {
        const int i = indexWhere("noticeTitle", "text", title);
        return i < 0 ? Json() : Json{{"type", valueOf("noticeBody", i, "contentType")},
                                     {"text", json::utf8(textAt("noticeBody", i, "renderedText"))}};
    };
    const auto rendered = [](const Json& body) { return body.is_object() ? json::qstr(body["text"].get<std::string>()) : QString(); };

    const Json markdown = bodyOf("Maintenance");
    ASSERT_TRUE(markdown.is_object()) << "no Markdown notice";
    EXPECT_EQ(markdown["type"], kMarkdown);
    EXPECT_TRUE(rendered(markdown).contains("Nodes restart on Sunday.")) << rendered(markdown).toStdString();
    EXPECT_TRUE(rendered(markdown).contains("status page"));
    EXPECT_FALSE(rendered(markdown).contains("**") || rendered(markdown).contains("](")) << rendered(markdown).toStdString();

    const Json html = bodyOf("New plans");
    ASSERT_TRUE(html.is_object()) << "no HTML notice";
    EXPECT_EQ(html["type"], kHtml);
    EXPECT_TRUE(rendered(html).contains("Now with 500 GB and new prices.")) << rendered(html).toStdString();
    EXPECT_FALSE(rendered(html).contains(QLatin1Char('<'))) << rendered(html).toStdString();

    const Json table = bodyOf("Prices");
    ASSERT_TRUE(table.is_object()) << "no table notice";
    EXPECT_EQ(table["type"], kMarkdown);
    for (const char* cell : {"Plan", "Traffic", "Monthly", "100 GB", "Pro", "500 GB"})
        EXPECT_TRUE(rendered(table).contains(cell)) << cell << " not in " << rendered(table).toStdString();
    EXPECT_FALSE(rendered(table).contains(QLatin1Char('|'))) << rendered(table).toStdString();
    EXPECT_EQ(textAt("noticeBody", indexWhere("noticeTitle", "text", "Welcome"), "renderedText"), "Welcome to the demo airport.");
    grab("store-announcements");

    // The notices' links, for a reader and for the keyboard: each is a named link that a reader presses and
    // Tab reaches, and either way it goes out through the filter of outside links (only https to a public
    // host leaves).
    const auto linkNamed = [&](const QString& words) {
        for (int i = 0, n = count("contentLink"); i < n; ++i)
            if (json::qstr(reader("contentLink", i).value("name", std::string())) == words)
                return i;
        return -1;
    };
    const int statusLink = linkNamed("status page");
    ASSERT_GE(statusLink, 0) << count("contentLink") << " links";
    EXPECT_GE(linkNamed("new prices"), 0);
    const int refusedLink = linkNamed("old prices");
    ASSERT_GE(refusedLink, 0);
    EXPECT_EQ(reader("contentLink", statusLink)["role"], int(QAccessible::Link)) << reader("contentLink", statusLink).dump();
    ASSERT_EQ(command(Json{{"cmd", "press"}, {"object", "contentLink"}, {"index", statusLink}})["ok"], true);
    ASSERT_TRUE(waitUntil([&] { return openedUrls().size() == 1; }, std::chrono::seconds(10))) << openedUrls().join(' ').toStdString();
    EXPECT_EQ(openedUrls().constFirst(), "https://status.vabrix.test/maintenance");
    ASSERT_EQ(command(Json{{"cmd", "press"}, {"object", "contentLink"}, {"index", refusedLink}})["ok"], true);
    for (int i = 0; i < 80 && focused() != "contentLink"; ++i)
        key("Tab");
    ASSERT_EQ(focused(), "contentLink") << "Tab does not reach a notice's link";
    key("Return");
    ASSERT_TRUE(waitUntil([&] { return openedUrls().size() == 2; }, std::chrono::seconds(10))) << openedUrls().join(' ').toStdString();
    EXPECT_TRUE(QStringList({"https://status.vabrix.test/maintenance", "https://vabrix.test/plans"}).contains(openedUrls().at(1)))
        << openedUrls().join(' ').toStdString();

    tap("navInvite");
    ASSERT_TRUE(visible("invitePageNew"));
    ASSERT_TRUE(waitUntil([&] { return text("inviteCodeText") == "DEMO2026"; }, std::chrono::seconds(60)))
        << text("inviteCodeText").toStdString();
    ASSERT_TRUE(visible("inviteQrCode", std::chrono::seconds(20)));
    // The panel's invite domain (written without a scheme) as an https link with the code.
    const QString invite = text("inviteQrCode", "content");
    EXPECT_EQ(invite, "https://panel.vabrix.test/#/auth/register?code=DEMO2026");
    const Json modules = valueOf("inviteQrCode", 0, "modules");
    EXPECT_TRUE(modules.is_number_integer() && modules.get<int>() >= 21) << json::toBytes(modules).toStdString();
    grab("store-invite");
}
