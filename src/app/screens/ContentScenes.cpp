// Pictures of the announcements and invite tabs over made-up services: a list with Markdown, HTML and
// plain notices, a failed refresh that keeps the list, the failure and empty views, and the invite page
// with and without the backend's figures, its link dialog and its failure view.
#include <memory>
#include <stdexcept>

#include <QQmlComponent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/AppRuntime.h"
#include "app/screens/DemoShell.h"
#include "app/screens/Scenes.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/Clock.h"
#include "screens/store/AnnouncementServices.h"
#include "screens/store/InviteServices.h"
#include "shell/window/RootShellNewState.h"

namespace {

const char* kMarkdownBody =
    "## Scheduled maintenance\n"
    "Nodes in **Tokyo** and **Frankfurt** restart on *Sunday* between 02:00 and 03:00.\n\n"
    "- Connections move to the nearest node by themselves\n"
    "- Run `Refresh nodes` afterwards if a node stays grey\n\n"
    "> Thank you for your patience.\n\n"
    "Status: [status page](https://status.vabrix.test)";

// The prices hold a non-ASCII currency sign, so this text and the table below must be read with
// QString::fromUtf8, as they are where the notices are built. The image address points at the
// local machine, so the picture doesn't hang on an outside host.
const char* kHtmlBody =
    "<h3>New plans</h3><p>The <strong>Pro</strong> plan now has <em>500 GB</em> a month. "
    "<a href=\"https://vabrix.test/plans\">See the prices</a>.</p>"
    "<table><tr><th>Plan</th><th>Traffic</th><th>Price</th></tr>"
    "<tr><td>Monthly</td><td>100 GB</td><td>¥15</td></tr><tr><td>Pro</td><td>500 GB</td><td>¥30</td></tr></table>"
    "<img src=\"http://127.0.0.1:9/banner.png\">";

const char* kTableBody =
    "Prices from **1 January**:\n\n"
    "| Plan | Traffic | Price |\n"
    "|---|:---:|---:|\n"
    "| Monthly | 100 GB | ¥15 |\n"
    "| Pro | 500 GB | ¥30 |\n"
    "| Two years | 2 TB | ¥480 |\n\n"
    "Orders placed before then keep their price.";

// The order matters: announcements() picks the Markdown notice with at(0) and the HTML one with
// at(1). The last entry has neither a body nor a date, which covers a notice that is only a title.
QList<Notice> demoNotices()
{
    // Dates are offsets from the current clock, so the ages stay the same on every run:
    // addSecs(-7200) is two hours ago, whatever the day.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(Clock::nowMs());
    return {
        Notice{QStringLiteral("Scheduled maintenance this Sunday night for the Asian and European nodes"),
               QString::fromUtf8(kMarkdownBody), now.addSecs(-7200)},
        Notice{QStringLiteral("New plans"), QString::fromUtf8(kHtmlBody), now.addDays(-3)},
        Notice{QStringLiteral("Welcome"), QStringLiteral("Welcome to Vabrix. Pick a node on the home tab and connect."),
               now.addDays(-30)},
        Notice{QStringLiteral("Holiday hours"), QString(), std::nullopt},
    };
}

// State shared between the scenes and the fake services. A scene sets these fields before it shows
// a page, and the service lambdas read them when the page calls, so changing a field is enough to
// change the next answer without installing anything again.
struct ContentFakes {
    ApiMemoryCache cache;
    NoticeFetch noticeReply;
    Json inviteReply;
    std::optional<QString> inviteDomain;
    QString inviteFailure;
};

ContentFakes& fakes()
{
    // Built on first use, so no caller depends on the order in which static objects are set up,
    // and not deleted, so the reference stays valid for service lambdas that run late in the
    // process.
    static ContentFakes* f = new ContentFakes();
    return *f;
}

// Starts from the default services and replaces the calls listed here, leaving the others as they
// are. The lambdas capture nothing and go through fakes(), so the installed services hold no
// pointer to a scene's locals.
void installFakes()
{
    AnnouncementServices a = AnnouncementServices::defaults();
    a.cache = []() -> ApiMemoryCache& { return fakes().cache; };
    a.fetchNotices = []() -> QCoro::Task<NoticeFetch> {
        NoticeFetch copy = fakes().noticeReply;  // a reference would be moved from
        co_return copy;
    };
    a.openUrl = [](const QString&) { return true; };
    AnnouncementServices::setCurrent(a);

    InviteServices i = InviteServices::defaults();
    i.cache = []() -> ApiMemoryCache& { return fakes().cache; };
    i.fetchInviteInfo = []() -> QCoro::Task<Json> {
        // The failure is tested before the reply, so a non-empty text wins over whatever
        // inviteReply holds. The exception is thrown inside the coroutine and comes out where the
        // caller awaits the task.
        if (!fakes().inviteFailure.isEmpty())
            throw std::runtime_error(fakes().inviteFailure.toStdString());
        // Returning a local copy leaves the stored reply whole for the next fetch.
        Json copy = fakes().inviteReply;
        co_return copy;
    };
    i.generateInviteCode = []() -> QCoro::Task<QString> { co_return QStringLiteral("NEW12345"); };
    i.inviteDomain = [] { return fakes().inviteDomain; };
    i.copyToClipboard = [](const QString&) {};
    i.toast = [](InviteServices::ToastKind, const QString&) {};
    InviteServices::setCurrent(i);
}

// The shell's background, which the tab pages are drawn over.
QQuickItem* background(SceneContext& c)
{
    QQmlComponent component(c.runtime.engine());
    component.setData(c.light ? "import QtQuick\nRectangle { color: '#FFFFFF'; Rectangle { anchors.fill: parent; opacity: 0.55;"
                                " gradient: Gradient { orientation: Gradient.Horizontal; GradientStop { position: 0; color: '#8EEAFF' }"
                                " GradientStop { position: 0.5; color: '#D4B4FF' } GradientStop { position: 1; color: '#F0B4FF' } } } }"
                              : "import QtQuick\nRectangle { color: '#0A0E1A'; Rectangle { anchors.fill: parent; opacity: 0.55;"
                                " gradient: Gradient { orientation: Gradient.Horizontal; GradientStop { position: 0; color: '#1A4D5C' }"
                                " GradientStop { position: 0.5; color: '#2D1F4A' } GradientStop { position: 1; color: '#3D1F3D' } } } }",
                      QUrl());
    // The size is taken from the window once and doesn't follow a later resize, which is why
    // page() makes a new backdrop for each picture.
    QVariantMap initial{{"parent", QVariant::fromValue(c.window->contentItem())}, {"width", c.window->width()},
                        {"height", c.window->height()}, {"z", 999}};
    // The caller owns the item: setting the parent property places it in the scene but doesn't
    // hand over its lifetime. The result is null if the QML could not be created.
    return qobject_cast<QQuickItem*>(component.createWithInitialProperties(initial));
}

// Takes one picture from start to end: backdrop, page, a wait for the page to settle, the optional
// extra step, the shot, then removal. The caller must have set the fakes beforehand, because the
// page is created in here. If the page can't be shown, no picture is taken.
void page(SceneContext& c, DemoShell& demo, const char* file, const QString& name,
          const std::function<void(QQuickItem*)>& before = {})
{
    // Held until the function returns, so it lies behind the page during the shot and goes after
    // the page has been deleted.
    std::unique_ptr<QQuickItem> backdrop(background(c));
    QQuickItem* item = c.showPage(QUrl(QStringLiteral("qrc:/Vabrix/Store/") + file),
                                  {{"shell", QVariant::fromValue(demo.shell())}});
    if (!item)
        return;
    c.spin(150);
    if (before)
        before(item);
    c.shot(name);
    // Each picture needs a page built from nothing, so this one is removed at once. The short spin
    // then gives events left over from it a turn before the next case changes the fakes.
    delete item;
    c.spin(50);
}

// Each case empties the cache, puts in what the picture needs and only then shows the page. Keep
// that order, since entries left from one case would show up in the next.
void announcements(SceneContext& c, DemoShell& demo, const QString& suffix)
{
    ContentFakes& f = fakes();
    f.cache.clearNotices();
    f.cache.cacheNotices(f.cache.ticket(), demoNotices());
    page(c, demo, "AnnouncementPage.qml", "announcements" + suffix);

    f.cache.clearNotices();
    f.cache.cacheNotices(f.cache.ticket(), QList<Notice>{demoNotices().at(0)});
    page(c, demo, "AnnouncementPage.qml", "announcement-markdown" + suffix);
    f.cache.clearNotices();
    f.cache.cacheNotices(f.cache.ticket(), QList<Notice>{demoNotices().at(1)});
    page(c, demo, "AnnouncementPage.qml", "announcement-html" + suffix);
    f.cache.clearNotices();
    f.cache.cacheNotices(f.cache.ticket(), QList<Notice>{Notice{QStringLiteral("New prices"), QString::fromUtf8(kTableBody),
                                              QDateTime::fromMSecsSinceEpoch(Clock::nowMs()).addDays(-1)}});
    page(c, demo, "AnnouncementPage.qml", "announcement-table" + suffix);

    // A refresh that fails over an hour-old list: the list stays, with the banner.
    f.cache.clearNotices();
    f.cache.cacheNotices(f.cache.ticket(), demoNotices());
    // A fresh reply that carries only an error; it stays in place for the next picture too.
    f.noticeReply = NoticeFetch{};
    f.noticeReply.error = QStringLiteral("Network error (connection refused)");
    {
        // Two hours are 7,200,000 ms, which makes the list just cached look old enough to be
        // fetched again. The braces limit the changed clock to this one picture.
        FakeClock later(Clock::nowMs() + 2 * 3'600'000LL);
        page(c, demo, "AnnouncementPage.qml", "announcements-failed-kept" + suffix);
    }
    // The same failing reply, now with no cached list to fall back on, gives the failure view.
    f.cache.clearNotices();
    page(c, demo, "AnnouncementPage.qml", "announcements-failed" + suffix);

    // A default reply carries no error and no notices, so the fetch succeeds with nothing to list.
    f.noticeReply = NoticeFetch{};
    page(c, demo, "AnnouncementPage.qml", "announcements-empty" + suffix);
    f.cache.clearNotices();
}

void invites(SceneContext& c, DemoShell& demo, const QString& suffix)
{
    ContentFakes& f = fakes();
    // Cleared first, because a failure text left in the shared state would hide the reply set
    // below.
    f.inviteFailure.clear();
    f.inviteDomain = QStringLiteral("https://panel.vabrix.test");
    // The parse result is dereferenced without a check, so the text must stay valid JSON.
    f.inviteReply = *json::parse(std::string_view(R"({"codes":[{"code":"DEMO2026"}],"count":3,"commission":320,
                                    "commission_rate":20,"commission_pending":150})"));
    f.cache.clearInvite();
    page(c, demo, "InvitePageNew.qml", "invite" + suffix);

    // The rate and the pending commission are left out here, which is what sets this picture apart
    // from the one before.
    f.inviteReply = *json::parse(std::string_view(R"({"codes":[{"code":"DEMO2026"}],"count":0,"commission":0})"));
    f.cache.clearInvite();
    page(c, demo, "InvitePageNew.qml", "invite-no-figures" + suffix);

    // The compact and narrow runs stop after two pictures. The names below carry no suffix, so
    // running on would write the same names again.
    if (!suffix.isEmpty())
        return;
    f.inviteDomain.reset();
    f.cache.clearInvite();
    page(c, demo, "InvitePageNew.qml", "invite-no-link");

    f.inviteDomain = QStringLiteral("https://panel.vabrix.test");
    f.cache.clearInvite();
    // page() calls this after the page has settled and before the shot. The spin inside lets the
    // dialog finish opening; if the dialog isn't found, the page is pictured without it.
    page(c, demo, "InvitePageNew.qml", "invite-link-dialog", [&](QQuickItem* item) {
        if (QObject* dialog = c.find(item, QStringLiteral("inviteLinkDialog"))) {
            QMetaObject::invokeMethod(dialog, "open");
            c.spin(350);
        }
    });

    f.cache.clearInvite();
    // The cache was emptied first so that the page has to fetch and meets the failure. Both are
    // reset afterwards, as the state outlives this function.
    f.inviteFailure = QStringLiteral("Network error (connection refused)");
    page(c, demo, "InvitePageNew.qml", "invite-failed");
    f.inviteFailure.clear();
    f.cache.clearInvite();
}

// The two constants exist for their initialisers, which register the fakes and the scene group
// before main() runs.
const bool fakesRegistered = registerSceneFakes(installFakes);
const bool registered = registerSceneGroup("content", [](SceneContext& c) {
    installFakes();
    // One shell serves all sizes and is declared before any page is shown, so it outlives the
    // pages that hold a pointer to it.
    DemoShell demo;
    demo.load();
    announcements(c, demo, QString());
    invites(c, demo, QString());
    c.resize(820, 600);
    announcements(c, demo, "-compact");
    invites(c, demo, "-compact");
    c.resize(560, 720);
    invites(c, demo, "-narrow");
});

}  // namespace
