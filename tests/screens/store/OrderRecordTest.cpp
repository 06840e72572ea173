/*
 * Checks how raw order records from the panel become one fixed shape and then the text and buttons
 * of an order card. A record goes through normalizeOrderItem, which settles field names and the
 * numeric status; OrderHistoryController::card then derives title, amount, status text and the
 * allowed actions from the result. Most tests are tables of input and expected output, and the
 * failing input is printed as JSON. No controller instance or backend is needed, since the
 * functions under test are called directly.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "StoreTestSupport.h"
#include "screens/store/OrderHistoryController.h"
#include "screens/store/OrderRecord.h"

namespace {

TEST(OrderRecord, NormalisesThePanelsSpellings)
{
    // Uses the alternative spellings on purpose: tradeNo, amount, createdAt and planId, a status
    // given as a word, and the plan as a flat plan_name instead of an object.
    const Json item = Json{{"tradeNo", "A1"}, {"amount", 1990}, {"status", "completed"}, {"plan_name", "Pro"},
                           {"period", "month_price"}, {"createdAt", 1700000000}, {"planId", 2}};
    const Json o = orderrecord::normalizeOrderItem(item);
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it)
        keys.push_back(it.key());
    // The keys are compared in iteration order, so this fixes both the set of keys and their
    // sequence. type and paid_at are present although the input has neither: a field without a
    // source is kept in the shape.
    EXPECT_EQ(keys, (std::vector<std::string>{"trade_no", "total_amount", "status", "created_at", "plan", "period", "type",
                                              "plan_id", "paid_at"}));
    EXPECT_EQ(o["trade_no"], "A1");
    EXPECT_EQ(o["total_amount"], 1990);
    EXPECT_EQ(o["status"], 3);
    EXPECT_EQ(o["plan"], (Json{{"name", "Pro"}}));
    EXPECT_EQ(o["created_at"], 1700000000);
    EXPECT_EQ(o["plan_id"], 2);
    EXPECT_TRUE(o["type"].is_null());
    EXPECT_EQ(orderrecord::title(o, "status"), "Pro (" + text("monthly") + ")");

    // An empty record still gets usable defaults: empty text, amount 0 and status 0, with null for
    // the plan.
    const Json empty = orderrecord::normalizeOrderItem(Json::object());
    EXPECT_EQ(empty["trade_no"], "");
    EXPECT_EQ(empty["total_amount"], 0);
    EXPECT_EQ(empty["status"], 0);
    EXPECT_TRUE(empty["plan"].is_null());
    // Normalising twice changes nothing.
    EXPECT_EQ(orderrecord::normalizeOrderItem(o), o);
}

TEST(OrderRecord, StatusMappingKeepsUnknownStatesApart)
{
    struct Case { Json value; qint64 status; const char* kind; };
    // Integers pass through even when unknown, so 7 stays 7. Text counts if it is a known
    // lower-case word or a whole number such as "2"; "3.0" and "Completed" give -1, as do a real
    // number and a boolean. Null and empty text count as pending, so a missing status does not end
    // up as unknown.
    const Case cases[] = {
        {0, 0, "pending"}, {1, 1, "processing"}, {2, 2, "cancelled"}, {3, 3, "completed"}, {4, 4, "discounted"},
        {"pending", 0, "pending"}, {"cancelled", 2, "cancelled"}, {"2", 2, "cancelled"}, {"3", 3, "completed"},
        {nullptr, 0, "pending"}, {"", 0, "pending"},
        {7, 7, "unknown"}, {"paid", -1, "unknown"}, {"3.0", -1, "unknown"}, {"Completed", -1, "unknown"},
        {3.0, -1, "unknown"}, {true, -1, "unknown"},
    };
    for (const Case& c : cases) {
        const qint64 s = orderrecord::statusOf(c.value);
        EXPECT_EQ(s, c.status) << c.value.dump();
        EXPECT_EQ(orderrecord::statusKind(s), c.kind) << c.value.dump();
    }
    EXPECT_EQ(orderrecord::normalizeOrderItem(Json{{"trade_no", "X"}})["status"], 0);  // no status at all: pending
}

TEST(OrderRecord, OnlyAPendingOrderWithATradeNumberOffersPayAndCancel)
{
    struct Case { Json item; bool capability; bool pay; bool cancel; };
    // Paying needs a pending status and a non-empty trade number; cancelling needs the capability
    // as well. The last case has no status, which normalising turns into pending, so both actions
    // are offered.
    const Case cases[] = {
        {Json{{"trade_no", "A"}, {"status", 0}}, true, true, true},
        {Json{{"trade_no", "A"}, {"status", 0}}, false, true, false},
        {Json{{"trade_no", ""}, {"status", 0}}, true, false, false},
        {Json{{"trade_no", "A"}, {"status", 3}}, true, false, false},
        {Json{{"trade_no", "A"}, {"status", 7}}, true, false, false},
        {Json{{"trade_no", "A"}, {"status", "paid"}}, true, false, false},
        {Json{{"trade_no", "A"}}, true, true, true},
    };
    for (const Case& c : cases) {
        const QVariantMap card = OrderHistoryController::card(orderrecord::normalizeOrderItem(c.item), c.capability);
        EXPECT_EQ(card.value("canPay").toBool(), c.pay) << c.item.dump();
        EXPECT_EQ(card.value("canCancel").toBool(), c.cancel) << c.item.dump();
    }
}

TEST(OrderRecord, CardTitleAmountAndStatusText)
{
    EnglishScope english;
    struct Case { Json item; const char* title; const char* amount; const char* textKey; };
    // Amounts are hundredths with two decimals: 1990 gives 19.90, and 1234.6 is 12.346, shown as
    // 12.35. A missing or non-numeric amount gives 0.00. The title joins plan and period as "Pro
    // (2 Years)", uses whichever one exists, and is empty without both.
    const Case cases[] = {
        {Json{{"plan", {{"name", "Basic"}}}, {"total_amount", 1990}}, "Basic", "19.90", "pendingPayment"},
        {Json{{"period", "year_price"}, {"status", 2}}, "Yearly", "0.00", "cancelled"},
        {Json{{"plan", {{"name", "Pro"}}}, {"period", "two_year_price"}}, "Pro (2 Years)", "0.00", "pendingPayment"},
        // A period the client does not know is shown as the panel wrote it.
        {Json{{"plan", {{"name", "Pro"}}}, {"period", "reset_price"}}, "Pro (reset_price)", "0.00", "pendingPayment"},
        {Json{{"status", 7}, {"total_amount", 500}}, "", "5.00", "orderStatusUnknown"},
        {Json{{"total_amount", "lots"}, {"status", 1}}, "", "0.00", "activating"},
        {Json{{"total_amount", 1234.6}, {"status", 4}}, "", "12.35", "discounted"},
    };
    for (const Case& c : cases) {
        const QVariantMap card = OrderHistoryController::card(orderrecord::normalizeOrderItem(c.item), true);
        EXPECT_EQ(card.value("title").toString(), c.title) << c.item.dump();
        EXPECT_EQ(card.value("amountText").toString(), c.amount) << c.item.dump();
        EXPECT_EQ(card.value("statusTextKey").toString(), c.textKey) << c.item.dump();
    }
}

TEST(OrderRecord, OrderTimes)
{
    // Integer times are seconds since the epoch and are shown in local time, so the input is built
    // from local midnight to make the expected text hold in any time zone.
    const qint64 newYear = QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::LocalTime).toSecsSinceEpoch();
    struct Case { Json value; const char* text; };
    // Text with an offset is shown in UTC: 11:05 at +02:00 becomes 09:05, the same as the Z form.
    // Text without an offset keeps its clock time, a bare date gets 00:00, and what cannot be read
    // as a time is shown as it came.
    const Case cases[] = {
        {nullptr, "--"},
        {newYear, "2025-01-01 00:00"},
        {"2025-03-07T09:05:00Z", "2025-03-07 09:05"},
        {"2025-03-07T11:05:00+02:00", "2025-03-07 09:05"},
        {"2025-03-07 09:05", "2025-03-07 09:05"},
        {"2025-03-07", "2025-03-07 00:00"},
        {"yesterday", "yesterday"},
        {12.5, "12.5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(orderrecord::formatTime(c.value), c.text) << c.value.dump();
}

}  // namespace
