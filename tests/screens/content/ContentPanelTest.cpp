/*
 * Runs the announcement and invite controllers over the real API stack against a panel running
 * locally, so the replies pass through transport, login and parsing before a page shows them.
 * SetUp signs in to a fresh account and points the controllers' services at the API, while opened
 * links, clipboard text and toasts are only recorded. A test that changes the panel's behaviour
 * with control() also clears the matching cache before it loads again, because a fresh cached
 * answer would spare the request.
 */
#include <gtest/gtest.h>

#include <QThreadPool>

#include "QueryTestSupport.h"
#include "shell/kit/QrCodeItem.h"
#include "screens/store/AnnouncementController.h"
#include "screens/store/InviteController.h"
#include "screens/store/RichContent.h"
#include "shell/l10n/AppLanguage.h"
#include "subscription/services/PanelPeer.h"

namespace {

// The announcements and invite pages' controllers over the real query stack against the local panel.
class ContentPanelTest : public ::testing::Test, protected PanelStack {
protected:
    // Waits for work left in the global thread pool, so that none of it runs on past the suite.
    static void TearDownTestSuite() { QThreadPool::globalInstance()->waitForDone(); }

    void SetUp() override
    {
        // A fatal failure here leaves SetUp at once and gtest then skips the test body, so nothing
        // below runs without a panel.
        ASSERT_TRUE(peer().isRunning()) << "the local panel did not start";
        // The toasts are compared as English text.
        AppLanguage::instance().switchTo("en");
        freshAccount();
        fx.write("device_id", "dev-content-1");
        runTask(transport.ensureInitialized(true));
        runTask(api.login("demo@vabrix.test", "demo-password-1"));

        notices.fetchNotices = [this]() -> QCoro::Task<NoticeFetch> {
            // The service lives in this coroutine's frame, and awaiting fetch() here keeps it
            // there until the answer is in. Handing back the inner task instead would destroy the
            // service while its fetch was still running.
            NoticeService service([this]() -> QCoro::Task<QList<Json>> { co_return co_await api.fetchNoticeItems(); });
            co_return co_await service.fetch();
        };
        notices.cache = [this]() -> ApiMemoryCache& { return cache; };
        notices.openUrl = [this](const QString& url) {
            opened << url;
            return true;
        };
        invites.fetchInviteInfo = [this]() -> QCoro::Task<Json> { co_return co_await api.fetchInviteInfo(); };
        invites.generateInviteCode = [this]() -> QCoro::Task<QString> { co_return co_await api.generateInviteCode(); };
        invites.inviteDomain = [] { return std::optional<QString>(QStringLiteral("https://panel.vabrix.test/")); };
        invites.cache = [this]() -> ApiMemoryCache& { return cache; };
        invites.copyToClipboard = [this](const QString& text) { clipboard = text; };
        invites.toast = [this](InviteServices::ToastKind, const QString& text) { toasts << text; };
    }
    void TearDown() override
    {
        // The requests are settled while the fixture still exists, since the services capture
        // this.
        runTask(middleware.settle());
        spinFor(std::chrono::milliseconds(200));  // closed connections are deleted later
    }

    // Changes how the panel answers in the middle of a test, for example with notice_fail or
    // invite_figures.
    void control(const Json& change) { peer().control(change); }

    ApiMemoryCache cache;
    AnnouncementServices notices;
    InviteServices invites;
    QStringList opened;
    QString clipboard;
    QStringList toasts;
};

}  // namespace

TEST_F(ContentPanelTest, AnnouncementsRenderMarkdownAndHtmlAndSkipTheMalformedNotice)
{
    AnnouncementController page(notices);
    page.open();
    ASSERT_TRUE(waitUntil([&] { return !page.busy(); }, std::chrono::seconds(30)));
    ASSERT_EQ(page.loadError(), "");
    const QList<Notice> list = page.notices()->notices();
    // Fatal on purpose: the rows are indexed below, and a shorter list would be read past its end.
    ASSERT_EQ(list.size(), 3) << "the malformed notice is skipped, the others stay";
    EXPECT_EQ(list[0].title, "Maintenance");
    EXPECT_EQ(list[1].title, "New plans");
    EXPECT_EQ(list[2].title, "Welcome");
    const QModelIndex first = page.notices()->index(0);
    EXPECT_TRUE(page.notices()->data(first, NoticeListModel::RecentRole).toBool());
    // The last row has to be false, or a role that called every notice recent would pass as well.
    EXPECT_FALSE(page.notices()->data(page.notices()->index(2), NoticeListModel::RecentRole).toBool());
    EXPECT_TRUE(page.notices()->data(page.notices()->index(1), NoticeListModel::RecentRole).toBool())
        << "dated through createdAt";

    RichContentStyle style;
    ASSERT_EQ(detectRichContentType(list[0].content), RichContentType::markdown);
    const QString markdown = renderRichContent(list[0].content, RichContentType::markdown, style);
    EXPECT_TRUE(markdown.contains("font-size:24px")) << markdown.toStdString();
    EXPECT_TRUE(markdown.contains("href=\"https://status.vabrix.test/maintenance\"")) << markdown.toStdString();
    // Asterisks left in the output would mean that the emphasis was copied through instead of
    // turned into formatting.
    EXPECT_FALSE(markdown.contains("**"));

    ASSERT_EQ(detectRichContentType(list[1].content), RichContentType::html);
    const QString html = renderRichContent(list[1].content, RichContentType::html, style);
    EXPECT_TRUE(html.contains("href=\"https://vabrix.test/plans\"")) << html.toStdString();
    EXPECT_FALSE(html.contains("tracker.png")) << "the remote image is not kept";

    EXPECT_EQ(detectRichContentType(list[2].content), RichContentType::plainText);
    EXPECT_TRUE(page.openLink("https://status.vabrix.test/maintenance"));
    EXPECT_EQ(opened, QStringList{"https://status.vabrix.test/maintenance"});
}

TEST_F(ContentPanelTest, AFailedNoticeFetchKeepsTheListShown)
{
    AnnouncementController page(notices);
    page.open();
    ASSERT_TRUE(waitUntil([&] { return !page.busy(); }, std::chrono::seconds(30)));
    ASSERT_EQ(page.count(), 3);
    // The failure is switched on only after a load has succeeded, so there is a list on screen
    // that could be lost.
    control(Json{{"notice_fail", true}});
    cache.clearNotices();  // as after the purge: the page still shows its list, and asks again
    runTask(page.load());
    EXPECT_EQ(page.count(), 3);
    EXPECT_TRUE(page.loadError().contains("notice service unavailable")) << page.loadError().toStdString();
    EXPECT_FALSE(cache.notices<QList<Notice>>()) << "no empty list is cached for the failure";
}

TEST_F(ContentPanelTest, TheInvitePageShowsTheCodeItsQrContentAndTheBackendFigures)
{
    InviteController page(invites);
    page.open();
    ASSERT_TRUE(waitUntil([&] { return !page.loading(); }, std::chrono::seconds(30)));
    ASSERT_EQ(page.error(), "");
    EXPECT_EQ(page.code(), "DEMO2026");
    EXPECT_EQ(page.inviteUrl(), "https://panel.vabrix.test/#/auth/register?code=DEMO2026");
    // A null result would mean that the link could not be turned into a QR code.
    EXPECT_FALSE(QrCodeItem::encode(page.inviteUrl()).isNull());
    EXPECT_EQ(page.inviteCount(), 1);
    EXPECT_EQ(page.paybackText(), "¥3.20");  // 320 hundredths
    EXPECT_EQ(page.commissionRate(), 20);
    // Pending commission is in hundredths as well, so 150 reads as ¥1.50.
    EXPECT_EQ(page.pendingText(), "¥1.50");

    runTask(page.regenerateInviteCode());
    EXPECT_NE(page.code(), "DEMO2026");
    // The panel makes up the new code, so only its length and its difference from the old one can
    // be checked.
    EXPECT_EQ(page.code().size(), 8);
    // The count going from 1 to 2 shows that the figures were fetched again after the code was
    // generated, not just the code replaced.
    EXPECT_EQ(page.inviteCount(), 2);
    EXPECT_EQ(toasts.last(), "Invite code generated successfully");

    // With the figures switched off the panel leaves out the rate and the pending sum. The 20 and
    // ¥1.50 shown before must then disappear instead of lingering from the earlier reply.
    control(Json{{"invite_figures", false}});
    cache.clearInvite();
    runTask(page.load());
    EXPECT_FALSE(page.hasCommissionRate());
    EXPECT_FALSE(page.hasPending());
}
