/*
 * Drives the QR sign-in panel of AuthScreenController against an in-memory backend that is plugged
 * in as the controller's service callbacks. A test opens the panel, waits until a session's code
 * shows, then runs a poll tick by hand with the status it wants answered. The fake numbers its
 * sessions, logs its calls in order and can hold a creation or a poll open, which is how late
 * replies are staged. The callbacks capture the fake's address, so it is declared before the
 * controller and outlives it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <QCoroTimer>

#include "common/TestSupport.h"
#include "common/UserTextScan.h"
#include "foundation/Errors.h"
#include "screens/account/AuthScreenController.h"
#include "shell/l10n/AppLanguage.h"
#include "shell/l10n/AppLocalizations.h"

namespace {

using Kind = DesktopQrLoginStatus::Kind;

// The two QR endpoints in memory: each session created gets the next sid; a held call waits until the
// test releases it, as a slow backend would.
struct FakeQrBackend {
    // Counts creations begun, so one that is still held or that fails later has used up its number
    // too.
    int created = 0;
    // Read again at each wake of waitWhile, so clearing it releases all creations being held, not
    // just the latest.
    bool holdCreation = false;
    bool holdPoll = false;
    DesktopQrLoginStatus nextStatus;
    std::exception_ptr createFailure;  // thrown by the next session's creation, when set
    // "create:" and "poll:" are logged before the hold and "answered:" after it, so a test can
    // tell a request under way from one that is about to return.
    QStringList calls;
    QList<std::pair<QString, Json>> adopted;

    // Takes the flag by reference so that a change made by the test while this sleeps is seen; the
    // flag must outlive the coroutine. A flag that is already false returns without sleeping.
    static QCoro::Task<void> waitWhile(const bool& held)
    {
        while (held)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }

    AuthScreenServices services()
    {
        AuthScreenServices s;
        s.airportId = [] { return QString("AIRPORT_TEST"); };
        s.createQrSession = [this](QString airport) -> QCoro::Task<DesktopQrLoginSession> {
            // The number is taken before the wait, so overlapping creations are numbered in the
            // order they were asked for, whichever answers first.
            const QString sid = QStringLiteral("sid-%1").arg(++created);
            calls << "create:" + airport + ":" + sid;
            co_await waitWhile(holdCreation);
            // Checked after the hold; a creation that fails leaves no "answered:" entry.
            if (createFailure)
                std::rethrow_exception(createFailure);
            calls << "answered:" + sid;
            DesktopQrLoginSession session;
            session.sid = sid;
            session.qrContent = "qr:" + sid;
            session.airportId = airport;
            co_return session;
        };
        s.pollQrStatus = [this](DesktopQrLoginSession session) -> QCoro::Task<DesktopQrLoginStatus> {
            calls << "poll:" + session.sid;
            co_await waitWhile(holdPoll);
            // Read after the hold, so a status set while the poll waits is the one returned. The
            // copy leaves nextStatus in place for later ticks.
            co_return DesktopQrLoginStatus(nextStatus);
        };
        s.adoptQrSession = [this](QString token, Json user) -> QCoro::Task<void> {
            adopted.append({token, user});
            co_return;
        };
        return s;
    }
    // User data goes with a token: a confirmed status built without one carries neither.
    static DesktopQrLoginStatus status(Kind kind, const QString& token = {})
    {
        DesktopQrLoginStatus st;
        st.kind = kind;
        st.sessionToken = token;
        if (!token.isEmpty())
            st.userInfo = Json{{"uuid", "u-2"}};
        return st;
    }
};

// Rebuilds the session from the code on display: "qr:sid-1" without its first three characters is
// "sid-1". The other fields stay at their defaults, which is enough for the fake's poll, as it
// reads the sid alone.
DesktopQrLoginSession shown(const AuthScreenController& c)
{
    DesktopQrLoginSession s;
    s.sid = c.qrContent().mid(3);
    return s;
}

}  // namespace

// A confirmation counts as a sign-in when it brings a token; without one it ends with an error
// line like an expired or unknown session.
TEST(AuthScreenQrPanel, EachEndOfTheWaitStopsThePollingWithItsOwnLine)
{
    struct Case {
        DesktopQrLoginStatus status;
        QString line;
        bool signsIn;
    };
    const Case cases[] = {
        {FakeQrBackend::status(Kind::expired), qtTrId("qrCodeExpired"), false},
        {FakeQrBackend::status(Kind::notFound), qtTrId("loginSessionNotFound"), false},
        {FakeQrBackend::status(Kind::confirmed), qtTrId("responseMissingSession"), false},  // no token
        {FakeQrBackend::status(Kind::confirmed, "qr_token"), QString(), true},
    };
    // A fresh fake and controller for each case restart the numbering at sid-1 and carry no state
    // over.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line.toStdString());
        FakeQrBackend fake;
        AuthScreenController c(fake.services(), nullptr);
        int authenticated = 0;
        QObject::connect(&c, &AuthScreenController::authenticated, [&] { ++authenticated; });
        c.openQrPanel();
        ASSERT_TRUE(waitUntil([&] { return c.hasQrSession(); }));
        EXPECT_EQ(c.qrContent(), "qr:sid-1");
        EXPECT_TRUE(c.qrPolling());
        fake.nextStatus = k.status;
        runTask(c.onQrPollTick(shown(c)));
        EXPECT_FALSE(c.qrPolling());
        EXPECT_EQ(c.qrStatusText(), k.line);
        // A confirmed login stays completing until the gate has switched the view.
        EXPECT_EQ(c.qrCompleting(), k.signsIn);
        EXPECT_EQ(authenticated, k.signsIn ? 1 : 0);
        ASSERT_EQ(fake.adopted.size(), k.signsIn ? 1 : 0);
        if (k.signsIn) {
            EXPECT_EQ(fake.adopted.first().first, "qr_token");
            EXPECT_EQ(fake.adopted.first().second, (Json{{"uuid", "u-2"}}));
        }
    }
}

// A QR code that could not be made is told in the interface language's catalogue sentence for its reason,
// whichever of the sixteen languages that is; the service's own words appear only inside that sentence.
TEST(AuthScreenQrPanel, AFailedQrCodeIsToldInTheInterfaceLanguage)
{
    using Reason = DesktopQrLoginException::Reason;
    // The expected line is a function of the catalogue because the table is built once while the
    // sentences differ by locale.
    struct Case {
        std::exception_ptr failure;
        std::function<QString(const AppLocalizations&)> line;
    };
    // Of the details passed in, "E42" alone is expected in the sentence; the others, such as "HTTP
    // 503", must not show. An exception of another type gets the step's sentence wrapped around
    // the general explanation.
    const Case cases[] = {
        {std::make_exception_ptr(DesktopQrLoginException(Reason::notConfigured)),
         [](const AppLocalizations& t) { return t.qrLoginNotConfigured(); }},
        {std::make_exception_ptr(DesktopQrLoginException(Reason::noIdentity, "no device id")),
         [](const AppLocalizations& t) { return t.qrLoginNoIdentity(); }},
        {std::make_exception_ptr(DesktopQrLoginException(Reason::unreadableReply, "unknown status odd")),
         [](const AppLocalizations& t) { return t.qrLoginReplyUnreadable(); }},
        {std::make_exception_ptr(DesktopQrLoginException(Reason::refused, "E42")),
         [](const AppLocalizations& t) { return t.qrLoginRefused("E42"); }},
        {std::make_exception_ptr(DesktopQrLoginException(Reason::networkUnavailable, "Connection refused")),
         [](const AppLocalizations& t) { return t.qrLoginNetworkUnavailable(); }},
        {std::make_exception_ptr(DesktopQrLoginException(Reason::serviceUnavailable, "HTTP 503")),
         [](const AppLocalizations& t) { return t.qrLoginServiceUnavailable(); }},
        {std::make_exception_ptr(DesktopQrLoginException(Reason::requestFailed, "HTTP 404")),
         [](const AppLocalizations& t) { return t.text("couldNotGenerateQrCode"); }},
        {std::make_exception_ptr(std::runtime_error("RhttpNetworkException: stage=running")),
         [](const AppLocalizations& t) { return t.qrStepFailedBecause(t.text("couldNotGenerateQrCode"), t.explainOperationFailed()); }},
    };
    for (const char* locale : {"ar", "de", "zh", "en"}) {
        ASSERT_TRUE(AppLanguage::instance().switchTo(QString::fromLatin1(locale)));
        // The expected text comes from a catalogue looked up by locale, while the controller is
        // given no locale and has to follow the switch above.
        const AppLocalizations t = lookupAppLocalizations(QString::fromLatin1(locale));
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(locale) + " " + errorText(k.failure).toStdString());
            FakeQrBackend fake;
            fake.createFailure = k.failure;
            AuthScreenController c(fake.services(), nullptr);
            c.openQrPanel();
            // A failed creation never yields a session to wait for, so the status line filling up
            // marks the end.
            ASSERT_TRUE(waitUntil([&] { return !c.qrStatusText().isEmpty(); }));
            EXPECT_FALSE(c.hasQrSession());
            EXPECT_EQ(c.qrStatusText(), k.line(t));
            // Both scans return what they found, so an empty list is a pass.
            EXPECT_EQ(usertext::foreignScript(c.qrStatusText(), QString::fromLatin1(locale)), QStringList());
            EXPECT_EQ(usertext::leaks(c.qrStatusText()), QStringList());
        }
    }
    // The language is shared by the whole process; the tests that run after this one expect
    // English again.
    ASSERT_TRUE(AppLanguage::instance().switchTo(QStringLiteral("en")));
}

// A poll's answer belongs to the session it was asked for. If sid-1's late confirmation were
// accepted, the user would be signed in with "qr_stale" while the panel shows sid-2.
TEST(AuthScreenQrPanel, ARefreshDropsTheLateReplyOfTheSessionItReplaced)
{
    FakeQrBackend fake;
    AuthScreenController c(fake.services(), nullptr);
    int authenticated = 0;
    QObject::connect(&c, &AuthScreenController::authenticated, [&] { ++authenticated; });
    c.openQrPanel();
    ASSERT_TRUE(waitUntil([&] { return c.hasQrSession(); }));
    const DesktopQrLoginSession first = shown(c);

    // The first session's status request is slow; meanwhile the user asks for a new code.
    fake.holdPoll = true;
    fake.nextStatus = FakeQrBackend::status(Kind::confirmed, "qr_stale");
    // A QCoro task starts at once, so this runs into the fake's hold and stays there; the handle
    // is kept so that it can be finished after the release.
    QCoro::Task<void> late = c.onQrPollTick(first);
    ASSERT_TRUE(waitUntil([&] { return fake.calls.contains("poll:sid-1"); }));
    // Polls are held but creations are not, so the second session can arrive while the first one's
    // poll is still open.
    c.refreshQr();
    ASSERT_TRUE(waitUntil([&] { return c.qrContent() == "qr:sid-2"; }));
    // Released after sid-2 is on display, so that the confirmation meets a panel that has already
    // moved on.
    fake.holdPoll = false;
    runTask(std::move(late));
    EXPECT_TRUE(fake.adopted.isEmpty());
    EXPECT_EQ(authenticated, 0);
    EXPECT_EQ(c.qrContent(), "qr:sid-2");
    EXPECT_TRUE(c.qrPolling());
    EXPECT_TRUE(c.qrStatusText().isEmpty());

    // The new session polls at once (the late reply left its in-flight guard alone) and ends as it says.
    fake.nextStatus = FakeQrBackend::status(Kind::expired);
    runTask(c.onQrPollTick(shown(c)));
    // Had the tick been swallowed by a guard still set, the last entry would be "answered:sid-2".
    EXPECT_EQ(fake.calls.last(), "poll:sid-2");
    EXPECT_EQ(c.qrStatusText(), qtTrId("qrCodeExpired"));
}

TEST(AuthScreenQrPanel, ASessionThatArrivesAfterThePanelClosedIsDropped)
{
    FakeQrBackend fake;
    AuthScreenController c(fake.services(), nullptr);
    fake.holdCreation = true;
    c.openQrPanel();
    // The counter rises before the hold, so this tells that the request is under way though
    // nothing has been answered.
    ASSERT_TRUE(waitUntil([&] { return fake.created == 1; }));
    EXPECT_TRUE(c.qrLoading());
    c.closeQrPanel();
    // Closing ends the loading state at once, without waiting for the request that is still open.
    EXPECT_FALSE(c.qrLoading());
    fake.holdCreation = false;
    // From this point on the dropped session could have shown up, which gives the two checks below
    // their meaning.
    ASSERT_TRUE(waitUntil([&] { return fake.calls.contains("answered:sid-1"); }));
    EXPECT_FALSE(c.hasQrSession());
    EXPECT_FALSE(c.qrPolling());

    // Closed and opened again while the first creation still runs: only the second one's code is shown.
    fake.holdCreation = true;
    c.openQrPanel();
    ASSERT_TRUE(waitUntil([&] { return fake.created == 2; }));
    c.closeQrPanel();
    // Lowered just before the panel reopens: the third creation finds the flag down and does not
    // sleep, while the second must first wake from its 5 ms sleep. That makes sid-3 answer before
    // sid-2.
    fake.holdCreation = false;
    c.openQrPanel();
    ASSERT_TRUE(waitUntil([&] { return c.hasQrSession(); }));
    EXPECT_EQ(c.qrContent(), "qr:sid-3");
    EXPECT_FALSE(c.qrLoading());
    // The earlier creation answers after the shown one: it must not replace the code.
    ASSERT_TRUE(waitUntil([&] { return fake.calls.contains("answered:sid-2"); }));
    EXPECT_EQ(c.qrContent(), "qr:sid-3");
    EXPECT_TRUE(c.qrPolling());
}
