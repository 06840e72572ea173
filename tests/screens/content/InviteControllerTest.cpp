/*
 * Drives InviteController through injected services that count fetches and generates, fail on
 * request and record the clipboard, toasts and console lines. Loads go through the real in-memory
 * cache, whose age the fake clock sets, so a test that wants a new request either clears the
 * invite entry or moves time past ten minutes. Generating can be held at a gate, which lets a test
 * act while it is under way. The replies are parsed JSON, so the page's figures are checked from
 * the panel's fields to the displayed text.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ContentTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "screens/store/InviteController.h"
#include "shell/l10n/AppLanguage.h"

namespace {

// The services capture this, so a controller must not outlive the fixture; the tests keep theirs
// as locals, which are gone before the destructor runs.
class InviteControllerTest : public ::testing::Test {
protected:
    InviteControllerTest()
    {
        AppLanguage::instance().switchTo("en");
        Log::setConsoleForTest([this](const QString& line) { console << line; });
        services.cache = [this]() -> ApiMemoryCache& { return cache; };
        // The domain is read anew at each call, so a test can add or remove it between loads.
        services.inviteDomain = [this] { return domain; };
        services.fetchInviteInfo = [this]() -> QCoro::Task<Json> {
            // Counted before the error is thrown, so failed requests count too.
            ++fetches;
            if (fetchError)
                throw FormatError(*fetchError);
            Json copy = reply;  // a member would be moved from
            co_return copy;
        };
        services.generateInviteCode = [this]() -> QCoro::Task<QString> {
            ++generates;
            auto latch = generateGate.latch;
            // The hold comes before the error and the code are read, so both can still be changed
            // while a generate is waiting.
            if (holdGenerate)
                co_await passWhenOpen(latch);
            if (generateError)
                throw FormatError(*generateError);
            QString copy = generated;
            co_return copy;
        };
        services.copyToClipboard = [this](const QString& text) { clipboard = text; };
        services.toast = [this](InviteServices::ToastKind kind, const QString& text) {
            // The kind goes into the recorded text, so a single comparison checks both.
            toasts << (kind == InviteServices::Success ? "success: " : "error: ") + text;
        };
    }
    // A generate still held reads generateError and generated when it resumes, so it is let
    // through while they exist. The console hook goes last because it captures this.
    ~InviteControllerTest() override
    {
        generateGate.open();
        spinFor(std::chrono::milliseconds(20));
        Log::setConsoleForTest({});
    }

    FakeClock clock;
    ApiMemoryCache cache;
    InviteServices services;
    // The default reply has neither a rate nor a pending sum, so a page that shows either has
    // invented it. The 640 is in hundredths and reads as ¥6.40.
    Json reply = Json::parse(R"({"codes":[{"code":"DEMO2026"}],"count":2,"commission":640})");
    // When set, a fetch throws FormatError with this text; when empty, it answers with reply.
    std::optional<QString> fetchError;
    std::optional<QString> domain = QStringLiteral("https://panel.example.com/");
    QString generated = QStringLiteral("NEW123");
    std::optional<QString> generateError;
    bool holdGenerate = false;
    Gate generateGate;
    int fetches = 0;
    int generates = 0;
    QString clipboard;
    QStringList toasts;
    QStringList console;
};

TEST_F(InviteControllerTest, AnAnswerArrivingAfterTheSignOutIsNotCachedForTheNextAccount)
{
    Gate answer;
    // The fixture can hold only generates, so this test swaps in a fetch with a gate of its own,
    // before the controller is built from the services.
    services.fetchInviteInfo = [this, latch = answer.latch]() -> QCoro::Task<Json> {
        ++fetches;
        co_await passWhenOpen(latch);
        Json copy = reply;
        co_return copy;
    };
    InviteController c(services);
    c.open();
    // The request has to be under way before the cache is cleared. Cleared earlier, the cache
    // would be asked in the new session and could rightly keep the answer.
    ASSERT_TRUE(waitUntil([&] { return fetches == 1; }));
    cache.clear();  // the sign-out, while the first account's invite info is on its way
    answer.open();
    ASSERT_TRUE(waitUntil([&] { return !c.loading(); }));
    EXPECT_FALSE(cache.inviteInfo()) << "the signed-out account's invite info was cached";
}

TEST_F(InviteControllerTest, ShowsTheBackendFiguresAndNothingItDidNotSend)
{
    InviteController c(services);
    c.open();
    ASSERT_TRUE(waitUntil([&] { return !c.loading(); }));
    EXPECT_EQ(c.inviteCount(), 2);
    EXPECT_EQ(c.paybackText(), "¥6.40");  // the panel sends hundredths
    EXPECT_FALSE(c.hasCommissionRate()) << "no made-up rate";
    EXPECT_FALSE(c.hasPending()) << "no made-up pending figure";
    EXPECT_EQ(c.pendingText(), "");
    EXPECT_EQ(c.code(), "DEMO2026");
    EXPECT_EQ(c.inviteUrl(), "https://panel.example.com/#/auth/register?code=DEMO2026");

    // This reply has a single code field instead of a list, and both optional figures: the rate
    // 25.4 shows as 25, and 88 hundredths as ¥0.88.
    reply = Json::parse(R"({"code":"X","count":0,"commission":0,"commission_rate":25.4,"commission_pending":88})");
    cache.clearInvite();
    runTask(c.load());
    EXPECT_TRUE(c.hasCommissionRate());
    EXPECT_EQ(c.commissionRate(), 25);
    EXPECT_EQ(c.pendingText(), "¥0.88");
}

TEST_F(InviteControllerTest, WithoutAnInviteDomainThereIsNoLinkAndShareCopiesTheCode)
{
    domain.reset();
    InviteController c(services);
    bool dialog = false;
    // share() only signals that the dialog is wanted, so the flag tells which way it went: the
    // dialog when there is a link, the clipboard when there is only a code.
    QObject::connect(&c, &InviteController::showLinkDialog, [&] { dialog = true; });
    c.open();
    ASSERT_TRUE(waitUntil([&] { return !c.loading(); }));
    EXPECT_EQ(c.inviteUrl(), "");
    c.share();
    EXPECT_FALSE(dialog);
    EXPECT_EQ(clipboard, "DEMO2026");

    // No trailing slash this time, and the link comes out the same as with one.
    domain = QStringLiteral("https://panel.example.com");
    cache.clearInvite();
    runTask(c.load());
    c.share();
    EXPECT_TRUE(dialog);
    c.copyLink();
    EXPECT_EQ(clipboard, "https://panel.example.com/#/auth/register?code=DEMO2026");
}

TEST_F(InviteControllerTest, CachedFiguresSpareARequestForTenMinutes)
{
    InviteController c(services);
    c.open();
    ASSERT_TRUE(waitUntil([&] { return !c.loading(); }));
    EXPECT_EQ(fetches, 1);
    clock.advanceMs(600'000);
    runTask(c.load());
    EXPECT_EQ(fetches, 1) << "exactly ten minutes is still fresh";
    // The age is now 600,001 ms since the one fetch. Had the load just before renewed the entry's
    // time, one more millisecond would not have made it stale.
    clock.advanceMs(1);
    runTask(c.load());
    EXPECT_EQ(fetches, 2);
}

TEST_F(InviteControllerTest, AFailedLoadShowsTheErrorOnlyWithoutCachedFigures)
{
    fetchError = QStringLiteral("invite.info 'count' is not an integer");
    InviteController c(services);
    c.open();
    ASSERT_TRUE(waitUntil([&] { return !c.loading(); }));
    // The page says what kind of problem it was; the exception's own text goes to the log only.
    EXPECT_EQ(c.error(), qtTrId("accountRequestFailed"));
    EXPECT_TRUE(console.contains("[InvitePageNew] Load error: FormatException: invite.info 'count' is not an integer"))
        << console.join("\n").toStdString();

    fetchError.reset();
    runTask(c.load());
    EXPECT_EQ(c.error(), "");
    EXPECT_EQ(c.code(), "DEMO2026");

    // Past the ten minutes the load asks again and fails, but now there are figures to keep.
    clock.advanceMs(600'001);
    fetchError = QStringLiteral("down");
    runTask(c.load());
    EXPECT_EQ(c.error(), "") << "cached figures stay on screen";
    EXPECT_EQ(c.code(), "DEMO2026");
}

TEST_F(InviteControllerTest, GenerateRunsOnceAtATimeAndFetchesTheNewCode)
{
    InviteController c(services);
    c.open();
    ASSERT_TRUE(waitUntil([&] { return !c.loading(); }));
    holdGenerate = true;
    c.regenerate();
    // The second call comes while the first is held at the gate, and is dropped, not queued.
    c.regenerate();
    EXPECT_TRUE(c.generating());
    EXPECT_EQ(generates, 1);
    // Changed while the generate is held, so the new code can reach the page only through a fetch
    // made afterwards.
    reply = Json::parse(R"({"codes":[{"code":"NEW123"}],"count":2,"commission":640})");
    generateGate.open();
    // generating() covers the fetch that follows as well, so the new code is in place once it
    // falls.
    ASSERT_TRUE(waitUntil([&] { return !c.generating(); }));
    EXPECT_EQ(fetches, 2) << "the cache was emptied, so the next load fetched";
    EXPECT_EQ(c.code(), "NEW123");
    EXPECT_EQ(c.inviteUrl(), "https://panel.example.com/#/auth/register?code=NEW123");
    EXPECT_EQ(toasts.last(), "success: Invite code generated successfully");
}

TEST_F(InviteControllerTest, AFailedOrEmptyGenerateLeavesThePageAndTheCache)
{
    struct Case {
        const char* name;
        std::optional<QString> error;
        QString code;
        QString toast;
    };
    // An empty code gives no cause, so the toast stays bare. A failure adds the general request
    // message, and "limit reached" itself does not appear in the toast.
    const Case cases[] = {
        {"empty code", std::nullopt, QString(), "error: Generation failed"},
        {"failure", QStringLiteral("limit reached"), QString(), "error: Generation failed: " + qtTrId("accountRequestFailed")},
    };
    InviteController c(services);
    c.open();
    ASSERT_TRUE(waitUntil([&] { return !c.loading(); }));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        generateError = k.error;
        generated = k.code;
        runTask(c.regenerateInviteCode());
        EXPECT_EQ(toasts.last(), k.toast);
        EXPECT_FALSE(c.generating());
        EXPECT_EQ(c.code(), "DEMO2026");
        EXPECT_TRUE(cache.inviteInfo());
        // Both cases use the same page, so the count stays at the one fetch made by open(): a
        // generate that brings no code must not empty the cache or load again.
        EXPECT_EQ(fetches, 1);
    }
}

TEST_F(InviteControllerTest, AGenerateThatEndsAfterTheCloseShowsNoToast)
{
    InviteController c(services);
    c.open();
    ASSERT_TRUE(waitUntil([&] { return !c.loading(); }));
    holdGenerate = true;
    c.regenerate();
    c.close();
    generateGate.open();
    // The generate runs to its end although the page is closed; without this wait the empty toast
    // list would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return !c.generating(); }));
    EXPECT_TRUE(toasts.isEmpty());
}

TEST_F(InviteControllerTest, CopyingTheCodeNeedsACode)
{
    // An empty object is a valid reply without a code. No code also means no link, so share() has
    // neither to offer and must leave the clipboard alone.
    reply = Json::object();
    InviteController c(services);
    c.open();
    ASSERT_TRUE(waitUntil([&] { return !c.loading(); }));
    EXPECT_EQ(c.code(), "");
    c.copyCode();
    c.share();
    EXPECT_EQ(clipboard, "");
    EXPECT_TRUE(toasts.isEmpty());
}

}  // namespace
