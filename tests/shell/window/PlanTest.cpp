/*
 * Checks how plan JSON is read by the strict and the reduced parser, and how prices, periods and
 * traffic are turned into what the user sees. Parsed prices are optional integers in hundredths,
 * so an absent price and a price of zero stay distinct until the helper functions treat both as
 * not offered. Labels come from a key lookup function that the caller passes in.
 */
#include <gtest/gtest.h>

#include "foundation/Errors.h"
#include "shell/window/Plan.h"

namespace {

// Puts the key in angle brackets, so a label that went through the lookup differs from raw text:
// "<halfYearly>" against "weekly".
QString keyText(const char* key) { return QStringLiteral("<%1>").arg(QLatin1String(key)); }

Plan planFrom(const char* json) { return Plan::fromJson(Json::parse(json)); }

}  // namespace

TEST(Plan, StrictParseReadsEveryPeriodAndDefaults)
{
    const Plan p = planFrom(R"({"id":7,"name":null,"transfer_enable":null,"month_price":990,"two_year_price":0,
                                "onetime_price":null,"reset_price":5})");
    EXPECT_EQ(p.id, 7);
    EXPECT_EQ(p.name, "Plan");
    EXPECT_EQ(p.transferEnable, 0);
    EXPECT_EQ(p.monthPrice, 990);
    // A zero price is kept as a value, whereas null leaves the optional empty, as with
    // onetimePrice below.
    EXPECT_EQ(p.twoYearPrice, 0);
    EXPECT_FALSE(p.onetimePrice);
    EXPECT_FALSE(p.content);
}

TEST(Plan, StrictParseRefusesRealsAndNumbersAsText)
{
    // The type decides, not the value: 10.0 is refused although it is a whole number.
    for (const char* bad : {R"({"month_price":10.0})", R"({"month_price":"990"})", R"({"id":"1"})",
                            R"({"name":5})", R"({"reset_traffic_method":1.5})", R"({"content":[1]})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(planFrom(bad), FormatError);
    }
}

// The reduced parser does not read the two-year and one-time prices, so "bad" there does no harm,
// but the periods it does read are as strict as in the full parser. A null name gives "" here
// instead of "Plan".
TEST(Plan, ReducedParseKeepsOnlyTheShortPeriods)
{
    const Plan p = Plan::fromJsonReduced(Json::parse(
        R"({"id":null,"name":null,"year_price":12000,"two_year_price":"bad","onetime_price":500})"));
    EXPECT_EQ(p.id, 0);
    EXPECT_EQ(p.name, "");
    EXPECT_EQ(p.yearPrice, 12000);
    EXPECT_FALSE(p.twoYearPrice);
    EXPECT_FALSE(p.onetimePrice);
    EXPECT_THROW(Plan::fromJsonReduced(Json::parse(R"({"quarter_price":1.5})")), FormatError);
}

TEST(Plan, AvailablePeriodsFollowPeriodOrderAndSkipZeroOrBelow)
{
    const Plan p = planFrom(R"({"onetime_price":100,"month_price":0,"year_price":-5,"quarter_price":300,
                                "three_year_price":900})");
    // The result follows the fixed period order, not the JSON, where onetime_price comes first.
    // The month at 0 and the year at -5 drop out.
    EXPECT_EQ(availablePricePeriods(p), (QStringList{"quarter_price", "three_year_price", "onetime_price"}));
    EXPECT_EQ(priceForPeriod(p, "quarter_price"), 300);
    EXPECT_EQ(priceForPeriod(p, "half_year_price"), 0);
    EXPECT_EQ(priceForPeriod(p, "weekly"), 0);
    EXPECT_EQ(periodLabel("half_year_price", keyText), "<halfYearly>");
    EXPECT_EQ(periodLabel("weekly", keyText), "weekly");
}

TEST(Plan, DisplayPriceTakesTheFirstOfferedPeriodIncludingLongOnes)
{
    struct Case {
        const char* json;
        double price;
        const char* unit;
    };
    // The first period with a price above zero wins, even over a cheaper later one: 5000 for the
    // half year beats 100 for one time and shows as 50.0. With nothing on offer the result is 0
    // per month.
    const Case cases[] = {
        {R"({"month_price":990,"year_price":9900})", 9.9, "<perMonthSuffix>"},
        {R"({"month_price":0,"quarter_price":2500})", 25.0, "<perQuarterSuffix>"},
        {R"({"half_year_price":5000,"onetime_price":100})", 50.0, "<perHalfYearSuffix>"},
        {R"({"year_price":12000})", 120.0, "<perYearSuffix>"},
        // Plans sold only for two or three years are not free.
        {R"({"two_year_price":20000})", 200.0, "<twoYears>"},
        {R"({"three_year_price":30000,"onetime_price":100})", 300.0, "<threeYears>"},
        {R"({"onetime_price":8800})", 88.0, "<oneTime>"},
        {R"({"month_price":0})", 0.0, "<perMonthSuffix>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const PlanDisplayPrice d = planDisplayPrice(planFrom(c.json), keyText);
        EXPECT_DOUBLE_EQ(d.price, c.price);
        EXPECT_EQ(d.period, c.unit);
    }
}

TEST(Plan, TrafficText)
{
    // From 1024 GB on the text is in TB: whole multiples have no decimals, others have one. 2000 /
    // 1024 is about 1.95, which rounds to "2.0 TB". Negative amounts read as 0 GB.
    const std::pair<qint64, const char*> cases[] = {{-1, "0 GB"},    {0, "0 GB"},      {500, "500 GB"},
                                                    {1023, "1023 GB"}, {1024, "1 TB"},  {1536, "1.5 TB"},
                                                    {2000, "2.0 TB"},  {10240, "10 TB"}};
    for (const auto& [gb, text] : cases)
        EXPECT_EQ(formatPlanTraffic(gb), text) << gb;
}
