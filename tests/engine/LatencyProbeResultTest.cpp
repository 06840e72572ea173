/*
 * Pins how a core's JSON reply becomes a probe result: which replies give a value, which give none
 * and which raise. The empty result and the exception are separate outcomes, so a caller has to
 * handle both. The last test also covers the written form and reading it back.
 */
#include <gtest/gtest.h>

#include "engine/LatencyProbeResult.h"

TEST(LatencyProbeResult, ReadsTheCoresReplyKinds)
{
    // Only a JSON true in ok counts, so the text "true" gives no result. Numbers may come as text,
    // and fractions are cut, not rounded: 42.9 gives 42 and 43.7 gives 43. A missing cold_ms takes
    // the returned value (120 and 120), but one that is present and null voids the whole reply.
    struct Case {
        const char* reply;
        std::optional<qint64> returned;
        std::optional<qint64> cold;
    } cases[] = {
        {R"({"ok": true, "returned_ms": 120})", 120, 120},
        {R"({"ok": true, "returned_ms": "85", "cold_ms": 90})", 85, 90},
        {R"({"ok": true, "returned_ms": 42.9, "cold_ms": 43.7})", 42, 43},
        {R"({"ok": false, "returned_ms": 120})", std::nullopt, std::nullopt},
        {R"({"ok": "true", "returned_ms": 120})", std::nullopt, std::nullopt},
        {R"({"ok": true, "returned_ms": -5})", std::nullopt, std::nullopt},
        {R"({"ok": true, "returned_ms": 10, "cold_ms": null})", std::nullopt, std::nullopt},
        {R"({"ok": true})", std::nullopt, std::nullopt},
        {R"([1, 2])", std::nullopt, std::nullopt},
        {R"(not json)", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto r = LatencyProbeResult::fromJson(QString::fromUtf8(c.reply));
        // An ASSERT, because the lines below dereference both optionals.
        ASSERT_EQ(r.has_value(), c.returned.has_value()) << c.reply;
        if (r) {
            EXPECT_EQ(r->returnedMs, *c.returned) << c.reply;
            EXPECT_EQ(r->coldMs, *c.cold) << c.reply;
        }
    }
}

TEST(LatencyProbeResult, ATextThatIsNoIntegerRaisesSoTheProbeFallsBack)
{
    EXPECT_THROW(LatencyProbeResult::fromJson(QStringLiteral(R"({"ok": true, "returned_ms": "fast"})")),
                 std::invalid_argument);
}

TEST(LatencyProbeResult, CarriesTheOtherFieldsAndWritesTheFullForm)
{
    const auto r = LatencyProbeResult::fromJson(QStringLiteral(
        R"({"ok": true, "returned_ms": 30, "cold_ms": 50, "warm_ms": 30, "target": "gstatic", "target_label": 7,
            "used_fallback_target": "TRUE", "used_cold_fallback": 1})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->warmMs, 30);
    EXPECT_EQ(r->target, QString("gstatic"));
    EXPECT_EQ(r->targetLabel, QString("7"));
    EXPECT_TRUE(r->usedFallbackTarget);
    EXPECT_FALSE(r->usedColdFallback) << "only true or a text reading true count";

    // A plain ping has one number, 12, which fills both times; fields without a value are written
    // as null, not left out.
    EXPECT_EQ(json::toText(LatencyProbeResult::fromPlainMs(12).toJson()),
              QString(R"({"ok":true,"returned_ms":12,"cold_ms":12,"warm_ms":null,"target":null,"target_label":null,)"
                      R"("used_fallback_target":false,"used_cold_fallback":true})"));
    const auto back = LatencyProbeResult::fromJson(r->toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->coldMs, 50);
    EXPECT_EQ(back->target, r->target);
}
