/*
 * Drives the shell's navigation without a window: tab switches with their fade, side pages, and
 * the breadcrumb and account reload callbacks, which the fixture records. A switch finishes later,
 * so a test calls settle() before it reads the new tab. Setup shortens the global time scale and
 * teardown puts it back.
 */
#include <gtest/gtest.h>


#include "common/TestSupport.h"
#include "foundation/Clock.h"
#include "shell/window/ShellNavigation.h"

namespace {
struct NavFixture : ::testing::Test {
    double previous = Timing::scale();
    QStringList crumbs;
    int reloads = 0;
    ShellNavigation nav;
    void SetUp() override
    {
        Timing::setScale(0.1);
        nav.setBreadcrumb([this](const QString& c) { crumbs << c; });
        nav.setAccountReload([this] { ++reloads; });
    }
    void TearDown() override { Timing::setScale(previous); }
    // A failed assertion here returns from settle() only; the test that called it goes on.
    void settle() { ASSERT_TRUE(waitUntil([&] { return !nav.isTabTransitioning(); })); }
};
}  // namespace

TEST_F(NavFixture, ASwitchFadesAndASecondRequestDuringTheFadeIsDropped)
{
    nav.onTabChanged(0);  // already there
    EXPECT_FALSE(nav.isTabTransitioning());
    nav.onTabChanged(2);
    EXPECT_TRUE(nav.isTabTransitioning());
    EXPECT_EQ(nav.tabIndex(), 0);
    nav.onTabChanged(3);
    settle();
    EXPECT_EQ(nav.tabIndex(), 2);
    // One crumb in all: the dropped request for tab 3 left none.
    EXPECT_EQ(crumbs, QStringList{"Invite"});
    nav.onTabChanged(7);
    settle();
    EXPECT_EQ(nav.tabIndex(), 0);  // not a tab: Home is shown
    EXPECT_EQ(crumbs.last(), "Tab7");
}

TEST_F(NavFixture, SidePagesKeepTheTabAndTheCurrentTabClosesThem)
{
    nav.openSubPage(ShellNavigation::SubPage::tools);
    EXPECT_EQ(nav.subPage(), ShellNavigation::SubPage::tools);
    EXPECT_EQ(nav.tabIndex(), 0);
    nav.onTabChanged(0);
    settle();
    EXPECT_EQ(nav.subPage(), ShellNavigation::SubPage::none);
    // Opening the side page and closing it through the current tab write one crumb each.
    EXPECT_EQ(crumbs, (QStringList{"Tools", "Home"}));
}

TEST_F(NavFixture, LeavingCheckoutReloadsTheAccountFigures)
{
    nav.openSubPage(ShellNavigation::SubPage::planStore);
    nav.closeSidePage();
    EXPECT_EQ(reloads, 0);
    nav.openSubPage(ShellNavigation::SubPage::checkout);
    nav.closeSidePage();
    EXPECT_EQ(reloads, 1);
    nav.openSubPage(99);  // not a page: ignored
    EXPECT_EQ(nav.subPage(), ShellNavigation::SubPage::none);
}
