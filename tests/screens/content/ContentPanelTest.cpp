#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QThreadPool>

#include "QueryTestSupport.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "foundation/ServiceSlot.h"
#include "screens/account/QrCodeItem.h"
#include "screens/store/AnnouncementController.h"
#include "screens/store/InviteController.h"
#include "screens/store/RichContent.h"
#include "shell/l10n/AppLanguage.h"

namespace {

// The announcements and invite pages' controllers over the real query stack against the local panel.
class ContentPanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_state = new QTemporaryDir();
        s_panel = new QProcess();
        s_panel->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        s_panel->start("python3", {sourceDir() + "/tests/peers/panel/panel.py", "--state-dir", s_state->path()});
        const QString portFile = s_state->path() + "/port";
        if (!waitUntil([&] { return QFile::exists(portFile) && QFile::exists(s_state->path() + "/ca.pem"); },
                       std::chrono::seconds(20)))
            return;
        spinFor(std::chrono::milliseconds(50));
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly))
            s_port = QString::fromLatin1(f.readAll()).trimmed().toInt();
    }
    static void TearDownTestSuite()
    {
        if (s_panel) {
            s_panel->kill();
            s_panel->waitForFinished(5000);
        }
        delete s_panel;
        delete s_state;
        QThreadPool::globalInstance()->waitForDone();
        s_panel = nullptr;
        s_state = nullptr;
        ServiceSlot<SecureSocketContextProvider>::reset();
    }

    void SetUp() override
    {
        ASSERT_GT(s_port, 0) << "the local panel did not start";
        AppLanguage::instance().switchTo("en");
        ServiceSlot<SecureSocketContextProvider>::reset();
        SecureSocketContextProvider::instance().setExtraTrustedCertificates(
            QSslCertificate::fromPath(s_state->path() + "/ca.pem", QSsl::Pem));
        ApiConfig::resetSharedState();
        fx.setPrimary(panelUrl());
        fx.write("device_id", "dev-content-1");
        keys.setKeyPairForTesting(sharedTestKeyPair());
        keys.setCurrentBase(panelUrl());
        airport.setKeyInvalidator([] {});
        control(Json{{"reset", true}});
        runTask(transport.ensureInitialized(true));
        runTask(api.login("demo@vabrix.test", "demo-password-1"));

        notices.fetchNotices = [this]() -> QCoro::Task<NoticeFetch> {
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
        runTask(middleware.settle());
        ApiConfig::resetSharedState();
        spinFor(std::chrono::milliseconds(200));  // closed connections are deleted later
    }

    static QString panelUrl() { return QStringLiteral("https://127.0.0.1:%1").arg(s_port); }

    void control(const Json& change)
    {
        QNetworkRequest request(QUrl(panelUrl() + "/__control"));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(s_state->path() + "/ca.pem", QSsl::Pem));
        request.setSslConfiguration(tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = m_qnam.post(request, json::toBytes(change));
        waitUntil([reply] { return reply->isFinished(); }, std::chrono::seconds(10));
        reply->deleteLater();
    }

    static QTemporaryDir* s_state;
    static QProcess* s_panel;
    static int s_port;

    QNetworkAccessManager m_qnam;
    ProviderFixture fx;
    NameResolver resolver;
    RhttpClient http{RhttpClient::Options{}, &resolver};
    AirportService airport{&fx.storage(), &fx.cache(), &http};
    MiddlewareManager middleware{&fx.storage(), &http};
    KeyManager keys{&fx.storage(), &middleware, &airport, KeyManager::posterFor(http)};
    EncryptedHttpClient transport{&keys, &fx.storage(), &middleware, &airport, KeyManager::posterFor(http)};
    QTemporaryDir plainDir;
    PreferencesStore plainPrefs{plainDir.filePath("plain.json")};
    ApiConfig config{&fx.storage(), &plainPrefs};
    V2QueryClient client{&transport, &config};
    PanelApi api{PanelApi::Services{&client, &config, &fx.cache(), &keys, &fx.storage(), &airport}};
    ApiMemoryCache cache;
    AnnouncementServices notices;
    InviteServices invites;
    QStringList opened;
    QString clipboard;
    QStringList toasts;
};

QTemporaryDir* ContentPanelTest::s_state = nullptr;
QProcess* ContentPanelTest::s_panel = nullptr;
int ContentPanelTest::s_port = 0;

}  // namespace

TEST_F(ContentPanelTest, AnnouncementsRenderMarkdownAndHtmlAndSkipTheMalformedNotice)
{
    AnnouncementController page(notices);
    page.open();
    ASSERT_TRUE(waitUntil([&] { return !page.busy(); }, std::chrono::seconds(30)));
    ASSERT_EQ(page.loadError(), "");
    const QList<Notice> list = page.notices()->notices();
    ASSERT_EQ(list.size(), 3) << "the malformed notice is skipped, the others stay";
    EXPECT_EQ(list[0].title, "Maintenance");
    EXPECT_EQ(list[1].title, "New plans");
    EXPECT_EQ(list[2].title, "Welcome");
    const QModelIndex first = page.notices()->index(0);
    EXPECT_TRUE(page.notices()->data(first, NoticeListModel::RecentRole).toBool());
    EXPECT_FALSE(page.notices()->data(page.notices()->index(2), NoticeListModel::RecentRole).toBool());
    EXPECT_TRUE(page.notices()->data(page.notices()->index(1), NoticeListModel::RecentRole).toBool())
        << "dated through createdAt";

    RichContentStyle style;
    ASSERT_EQ(detectRichContentType(list[0].content), RichContentType::markdown);
    const QString markdown = renderRichContent(list[0].content, RichContentType::markdown, style);
    EXPECT_TRUE(markdown.contains("font-size:24px")) << markdown.toStdString();
    EXPECT_TRUE(markdown.contains("href=\"https://status.vabrix.test/maintenance\"")) << markdown.toStdString();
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
    EXPECT_FALSE(QrCodeItem::encode(page.inviteUrl()).isNull());
    EXPECT_EQ(page.inviteCount(), 1);
    EXPECT_EQ(page.paybackText(), "¥320");
    EXPECT_EQ(page.commissionRate(), 20);
    EXPECT_EQ(page.pendingText(), "¥150");

    runTask(page.regenerateInviteCode());
    EXPECT_NE(page.code(), "DEMO2026");
    EXPECT_EQ(page.code().size(), 8);
    EXPECT_EQ(page.inviteCount(), 2);
    EXPECT_EQ(toasts.last(), "Invite code generated successfully");

    control(Json{{"invite_figures", false}});
    cache.clearInvite();
    runTask(page.load());
    EXPECT_FALSE(page.hasCommissionRate());
    EXPECT_FALSE(page.hasPending());
}
