#include <gtest/gtest.h>

#include <memory>

#include <QSignalSpy>

#include "common/TestSupport.h"
#include "shell/kit/ToastCenter.h"
#include "shell/window/DialogRequests.h"

namespace {

UpdateInfo update(bool forced)
{
    UpdateInfo info;
    info.hasUpdate = true;
    info.forceUpdate = forced;
    info.latestVersion = QStringLiteral("2.1.0");
    info.releaseNotes = QStringLiteral("Faster connects");
    info.downloadUrls = {{QStringLiteral("Installer"), QStringLiteral("https://example.com/setup.exe")},
                         {QStringLiteral("Mirror"), QStringLiteral("https://mirror.example.com/setup.exe")}};
    return info;
}

// Stands in for the main window: remembers the last request it was shown.
struct Window {
    explicit Window(DialogRequests& requests)
    {
        QObject::connect(&requests, &DialogRequests::adminRestartRequested, &requests,
                         [this](int id, const QString& title, const QString&, const QString& confirm, const QString&) {
                             adminId = id;
                             adminTitle = title;
                             adminConfirm = confirm;
                         });
        QObject::connect(&requests, &DialogRequests::updateRequested, &requests, [this](int id, const QVariantMap& info) {
            updateId = id;
            updateInfo = info;
        });
    }
    int adminId = 0;
    QString adminTitle;
    QString adminConfirm;
    int updateId = 0;
    QVariantMap updateInfo;
};

}  // namespace

TEST(DialogRequests, WithoutAWindowTheAdministratorQuestionIsAnsweredNoAtOnce)
{
    DialogRequests requests;
    EXPECT_FALSE(runTask(requests.confirmAdminRestart("Administrator required", "m", "Restart as Admin", "Cancel")));
    runTask(requests.showUpdateDialog(update(false), [] { FAIL() << "nobody skipped"; }));
    EXPECT_EQ(requests.pendingCount(), 0);
}

TEST(DialogRequests, TheWindowsAnswerReachesTheWaitingFlowByItsId)
{
    DialogRequests requests;
    Window window(requests);
    auto first = requests.confirmAdminRestart("Administrator required", "m", "Restart as Admin", "Cancel");
    ASSERT_GT(window.adminId, 0);
    EXPECT_EQ(window.adminTitle, "Administrator required");
    EXPECT_EQ(window.adminConfirm, "Restart as Admin");
    EXPECT_EQ(requests.pendingCount(), 1);
    requests.answerAdminRestart(window.adminId + 100, true);  // no such request: ignored
    EXPECT_EQ(requests.pendingCount(), 1);
    requests.answerAdminRestart(window.adminId, true);
    EXPECT_TRUE(runTask(std::move(first)));

    auto second = requests.confirmAdminRestart("t", "m", "c", "x");
    requests.answerAdminRestart(window.adminId, false);
    EXPECT_FALSE(runTask(std::move(second)));
    EXPECT_EQ(requests.pendingCount(), 0);
}

TEST(DialogRequests, PuttingAnUpdateOffRunsTheSkipOnceAndAForcedUpdateCannotBeSkipped)
{
    DialogRequests requests;
    Window window(requests);
    int skips = 0;
    auto offer = requests.showUpdateDialog(update(false), [&] { ++skips; });
    EXPECT_EQ(window.updateInfo.value("latestVersion").toString(), "2.1.0");
    EXPECT_FALSE(window.updateInfo.value("forceUpdate").toBool());
    const QVariantList links = window.updateInfo.value("downloadUrls").toList();
    ASSERT_EQ(links.size(), 2);
    EXPECT_EQ(links[0].toMap().value("name").toString(), "Installer");
    EXPECT_EQ(links[1].toMap().value("url").toString(), "https://mirror.example.com/setup.exe");
    requests.skipUpdate(window.updateId);
    requests.skipUpdate(window.updateId);  // the dialog closing after the skip does not skip twice
    requests.closeUpdate(window.updateId);
    runTask(std::move(offer));
    EXPECT_EQ(skips, 1);

    auto forced = requests.showUpdateDialog(update(true), [&] { ++skips; });
    EXPECT_TRUE(window.updateInfo.value("forceUpdate").toBool());
    requests.skipUpdate(window.updateId);
    runTask(std::move(forced));
    EXPECT_EQ(skips, 1);
}

TEST(DialogRequests, RequestsStillOpenWhenTheShellGoesAwayEndWithNo)
{
    auto requests = std::make_unique<DialogRequests>();
    Window window(*requests);
    auto question = requests->confirmAdminRestart("t", "m", "c", "x");
    auto offer = requests->showUpdateDialog(update(false), {});
    requests.reset();
    EXPECT_FALSE(runTask(std::move(question)));
    runTask(std::move(offer));
}

TEST(DialogRequests, TheAutomaticCheckHonoursTheSkipWindowExceptForAForcedUpdate)
{
    DialogRequests requests;
    Window window(requests);
    runTask(requests.offerAutomaticUpdate(std::nullopt, true, {}));
    UpdateInfo none;
    runTask(requests.offerAutomaticUpdate(none, true, {}));
    runTask(requests.offerAutomaticUpdate(update(false), false, {}));  // skipped within the last day
    EXPECT_EQ(window.updateId, 0);

    auto forced = requests.offerAutomaticUpdate(update(true), false, {});
    EXPECT_GT(window.updateId, 0);
    requests.closeUpdate(window.updateId);
    runTask(std::move(forced));

    window.updateId = 0;
    int skips = 0;
    auto offered = requests.offerAutomaticUpdate(update(false), true, [&] { ++skips; });
    ASSERT_GT(window.updateId, 0);
    requests.skipUpdate(window.updateId);
    runTask(std::move(offered));
    EXPECT_EQ(skips, 1);
}

TEST(DialogRequests, AManualCheckThatFailedSaysSoInsteadOfUpToDate)
{
    DialogRequests requests;
    Window window(requests);
    QSignalSpy toasts(&ToastCenter::instance(), &ToastCenter::toast);
    runTask(requests.offerManualUpdate(std::nullopt, {}));
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0][0].toString(), "Couldn't check for updates. Please try again later.");
    EXPECT_EQ(toasts[0][1].toInt(), int(ToastCenter::Error));

    UpdateInfo none;
    runTask(requests.offerManualUpdate(none, {}));
    ASSERT_EQ(toasts.size(), 2);
    EXPECT_EQ(toasts[1][0].toString(), "Already up to date");
    EXPECT_EQ(window.updateId, 0);

    auto offer = requests.offerManualUpdate(update(false), {});
    EXPECT_GT(window.updateId, 0);
    requests.closeUpdate(window.updateId);
    runTask(std::move(offer));
}
