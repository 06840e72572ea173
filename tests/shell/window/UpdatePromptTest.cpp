/*
 * Checks when an update is offered: the automatic check weighs a stored skip against a forced
 * update, while the manual one always gives an answer.
 */
#include <gtest/gtest.h>

#include "shell/window/UpdatePrompt.h"

namespace {
UpdateInfo info(bool has, bool force)
{
    UpdateInfo i;
    i.hasUpdate = has;
    i.forceUpdate = force;
    return i;
}
}  // namespace

TEST(UpdatePrompt, SkipWindowIsTwentyFourHours)
{
    const qint64 skip = 1'700'000'000'000LL;
    // The limit itself still counts as skipped; one millisecond more ends it. With no stored skip
    // the window counts as expired.
    EXPECT_FALSE(UpdatePrompt::isSkipExpired(skip + UpdatePrompt::kSkipWindowMs, skip));
    EXPECT_TRUE(UpdatePrompt::isSkipExpired(skip + UpdatePrompt::kSkipWindowMs + 1, skip));
    EXPECT_TRUE(UpdatePrompt::isSkipExpired(skip, std::nullopt));
}

TEST(UpdatePrompt, AutomaticAndManualDecisions)
{
    using UpdatePrompt::Show;
    EXPECT_EQ(UpdatePrompt::automatic(std::nullopt, true), Show::nothing);
    EXPECT_EQ(UpdatePrompt::automatic(info(false, false), true), Show::nothing);
    // The second argument says whether the skip has expired. A forced update is shown even when it
    // has not, an optional one is not.
    EXPECT_EQ(UpdatePrompt::automatic(info(true, true), false), Show::forced);
    EXPECT_EQ(UpdatePrompt::automatic(info(true, false), false), Show::nothing);
    EXPECT_EQ(UpdatePrompt::automatic(info(true, false), true), Show::skippable);

    using UpdatePrompt::Manual;
    EXPECT_EQ(UpdatePrompt::manual(std::nullopt), Manual::checkFailed);
    EXPECT_EQ(UpdatePrompt::manual(info(false, false)), Manual::upToDate);
    EXPECT_EQ(UpdatePrompt::manual(info(true, true)), Manual::showDialog);
}
