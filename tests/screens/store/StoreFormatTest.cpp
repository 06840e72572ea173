/*
 * Checks the number and text formatting behind the store pages, and the conversion of plan records
 * between JSON, QML values and the Plan type. The formatting tests call the storeformat functions
 * directly with tables of values, including zero, negative, not-a-number and over-used ones. The
 * plan tests start from a raw record, parse it and compare the resulting card or fields. The
 * functions take their inputs as arguments, so no controller instance is created and no call order
 * matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "StoreTestSupport.h"
#include "screens/store/PlanStoreController.h"
#include "screens/store/StoreFormat.h"
#include "screens/store/StoreJson.h"

namespace {

TEST(StoreFormat, MoneyTrimmedAndFixed)
{
    struct Case { double amount; const char* trimmed; const char* fixed; };
    // The trimmed form drops the decimals just for whole amounts; otherwise it keeps two, so 29.9
    // is 29.90 and not 29.9. The fixed form has two decimals in each case.
    const Case cases[] = {
        {29.9, "29.90", "29.90"}, {30.0, "30", "30.00"}, {0.0, "0", "0.00"},
        {19.99, "19.99", "19.99"}, {120.0, "120", "120.00"}, {-3.5, "-3.50", "-3.50"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(storeformat::moneyTrimmed(c.amount), c.trimmed) << c.amount;
        EXPECT_EQ(storeformat::moneyFixed(c.amount), c.fixed) << c.amount;
    }
}

TEST(StoreFormat, UsageTrafficAcrossUnits)
{
    struct Case { double gb; const char* text; };
    // The unit is chosen from the value before rounding: 1023.96 is below 1024 and stays in GB,
    // though it prints as 1024.0GB. Below 1 the value is shown in whole MB, so 0.5 gives 512MB and
    // 0.0001 rounds to 0MB. Negative values take that branch too, and not-a-number is shown as
    // zero.
    const Case cases[] = {
        {1536, "1.5TB"}, {1024, "1.0TB"}, {1023.96, "1024.0GB"}, {1, "1.0GB"}, {10, "10.0GB"}, {2.5, "2.5GB"},
        {0.5, "512MB"}, {0.0001, "0MB"}, {0, "0MB"}, {-2, "-2048MB"},
        {std::numeric_limits<double>::quiet_NaN(), "0MB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(storeformat::usageTraffic(c.gb), c.text) << c.gb;
}

TEST(StoreFormat, RemainingTrafficGoesNegativeWhenOverusedAndPercentFollowsUsage)
{
    struct Case { double total, used, remaining, percent; };
    // A total of zero gives 0 percent instead of a division by zero, and a total that is not a
    // number gives 0 for both results. Over-use is not clamped: 10 and 12 give -2 and 120.
    const Case cases[] = {
        {10, 2.5, 7.5, 25.0}, {0, 0, 0, 0}, {10, 12, -2, 120.0}, {std::numeric_limits<double>::quiet_NaN(), 1, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(storeformat::remainingTraffic(c.total, c.used), c.remaining) << c.total << "/" << c.used;
        EXPECT_DOUBLE_EQ(storeformat::usagePercent(c.total, c.used), c.percent) << c.total << "/" << c.used;
    }
    EXPECT_EQ(storeformat::usageTraffic(storeformat::remainingTraffic(10, 12)), "-2048MB");
}

TEST(StoreFormat, FeatureSummaryTakesAtMostTwoFeatures)
{
    // Returns the key in angle brackets instead of a translation, so the fallback can be told from
    // text taken out of the plan.
    const PlanTexts texts = [](const char* key) { return QString("<%1>").arg(key); };
    struct Case { std::optional<QString> content; QString summary; };
    const QString fallback = "<globalPremiumNodeAccess>";
    // An object with an empty feature is skipped and does not use up one of the two places, but a
    // bare empty string is kept, which gives " · X". A number counts inside a feature object and
    // not as a bare entry. Prose, an empty list and absent content give the fallback.
    const Case cases[] = {
        {QString(R"([{"feature":"A"},{"feature":""},"B","C"])"), QString::fromUtf8("A \u00B7 B")},
        {QString("[1, 2]"), fallback},
        {QString("Plain prose about the plan"), fallback},
        {QString(R"(["", "X"])"), QString::fromUtf8(" \u00B7 X")},
        {QString("[]"), fallback},
        {std::nullopt, fallback},
        {QString(R"([{"feature": 5}])"), QString("5")},
    };
    for (const Case& c : cases) {
        Plan p;
        p.content = c.content;
        EXPECT_EQ(storeformat::planFeatureSummary(p, texts), c.summary) << c.content.value_or("(none)").toStdString();
    }
}

TEST(StoreFormat, PlanCardPriceAndPeriodUnit)
{
    struct Case { Json prices; const char* price; const char* unitKey; QStringList periods; };
    // The card shows the first period that has a price above zero: with month_price 0 and
    // year_price 12000 it is 120 per year, and the month is not listed as available. A plan
    // without prices shows 0 per month.
    const Case cases[] = {
        {Json{{"month_price", 1990}}, "19.90", "perMonthSuffix", {"month_price"}},
        {Json{{"month_price", 0}, {"year_price", 12000}}, "120", "perYearSuffix", {"year_price"}},
        // Sold only for two years: shown at that price, not as free.
        {Json{{"two_year_price", 48000}}, "480", "twoYears", {"two_year_price"}},
        {Json{{"onetime_price", 990}}, "9.90", "oneTime", {"onetime_price"}},
        {Json{{"month_price", 1500}, {"quarter_price", 4000}, {"three_year_price", 90000}}, "15", "perMonthSuffix",
         {"month_price", "quarter_price", "three_year_price"}},
        {Json::object(), "0", "perMonthSuffix", {}},
    };
    for (const Case& c : cases) {
        const Json item = FakeCommerce::plan(7, "P", c.prices);
        const Plan plan = Plan::fromJson(item);
        // The last argument is 1 here, and the card is then not highlighted.
        const QVariantMap card = PlanStoreController::card(plan, item, 1);
        EXPECT_EQ(card.value("price").toString(), c.price) << c.prices.dump();
        EXPECT_EQ(card.value("unitKey").toString(), c.unitKey) << c.prices.dump();
        EXPECT_EQ(availablePricePeriods(plan), c.periods) << c.prices.dump();
        EXPECT_FALSE(card.value("highlighted").toBool());
    }
}

TEST(StoreFormat, PlanMapSurvivesTheTripThroughQml)
{
    // QML hands numbers back as reals: whole ones are integers again, so the strict parse still holds.
    const Json item = FakeCommerce::plan(3, "Two Years", Json{{"two_year_price", 48000}, {"reset_price", nullptr}});
    // The whole numbers are replaced by reals below to imitate what comes back from QML; a real
    // with a fraction, such as 9.9, must stay a real.
    QVariantMap viaQml = storejson::toVariant(item).toMap();
    viaQml["id"] = 3.0;
    viaQml["two_year_price"] = 48000.0;
    const Json back = storejson::fromVariant(viaQml);
    const Plan plan = Plan::fromJson(back);
    EXPECT_EQ(plan.id, 3);
    EXPECT_EQ(plan.twoYearPrice, 48000);
    EXPECT_TRUE(storejson::fromVariant(QVariant(9.9)).is_number_float());
}

TEST(StoreFormat, ParsePlanFallsBackAndRefusesOnlyWhatEvenTheReducedParseRejects)
{
    QString why;
    // The text in reset_price makes the full parse fail; the reduced one does without that field
    // and still delivers the id and the month price. An id that is not a number defeats both, and
    // the reason is then left in why.
    const auto reduced = storeformat::parsePlan(Json{{"id", 1}, {"reset_price", "x"}, {"month_price", 100}}, &why);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->name, "");  // the reduced parse has no default name
    EXPECT_EQ(reduced->monthPrice, 100);
    EXPECT_FALSE(storeformat::parsePlan(Json{{"id", "one"}}, &why));
    EXPECT_FALSE(why.isEmpty());
}

}  // namespace
