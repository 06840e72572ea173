#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "QueryTestSupport.h"
#include "StoreTestSupport.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "foundation/ServiceSlot.h"
#include "screens/store/CheckoutController.h"
#include "screens/store/OrderHistoryController.h"
#include "screens/store/PlanStoreController.h"

namespace {

// The store's controllers over the real query stack against the local panel: the plan list, a checkout
// with a coupon and a method that opens the payment page through a recording opener, and the order in
// the history, cancelled.
class StorePanelTest : public ::testing::Test {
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
        ServiceSlot<SecureSocketContextProvider>::reset();
        SecureSocketContextProvider::instance().setExtraTrustedCertificates(
            QSslCertificate::fromPath(s_state->path() + "/ca.pem", QSsl::Pem));
        ApiConfig::resetSharedState();
        fx.setPrimary(panelUrl());
        fx.write("device_id", "dev-store-1");
        keys.setKeyPairForTesting(sharedTestKeyPair());
        keys.setCurrentBase(panelUrl());
        airport.setKeyInvalidator([] {});
        runTask(transport.ensureInitialized(true));
        runTask(api.login("demo@vabrix.test", "demo-password-1"));
    }
    void TearDown() override
    {
        runTask(middleware.settle());
        ApiConfig::resetSharedState();
        spinFor(std::chrono::milliseconds(200));  // closed connections are deleted later
    }

    static QString panelUrl() { return QStringLiteral("https://127.0.0.1:%1").arg(s_port); }

    StoreCommerceServices services()
    {
        StoreCommerceServices s;
        PanelApi* a = &api;
        s.fetchPlanList = [a]() -> QCoro::Task<QList<Json>> { co_return co_await a->fetchPlanList(); };
        s.createOrder = [a](qint64 pid, QString period, QString coupon) -> QCoro::Task<QString> {
            co_return co_await a->createOrder(pid, period, coupon);
        };
        s.payOrder = [a](QString oid, qint64 mid) -> QCoro::Task<QString> { co_return co_await a->payOrder(oid, mid); };
        s.fetchPaymentMethods = [a]() -> QCoro::Task<QList<Json>> { co_return co_await a->fetchPaymentMethods(); };
        s.checkCoupon = [a](QString code, qint64 pid) -> QCoro::Task<Json> { co_return co_await a->checkCoupon(code, pid); };
        s.fetchOrders = [a]() -> QCoro::Task<QList<Json>> { co_return co_await a->fetchOrders(); };
        s.cancelOrder = [a](QString oid) -> QCoro::Task<void> { co_await a->cancelOrder(oid); };
        s.userInfo = [a]() -> QCoro::Task<Json> { co_return co_await a->userInfo(); };
        s.hasCapability = [a](const QString& key) { return a->hasCapability(key); };
        s.openUrl = [this](const QUrl& url) {
            opened << url;
            return true;
        };
        return s;
    }

    static QTemporaryDir* s_state;
    static QProcess* s_panel;
    static int s_port;

    EnglishScope english;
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
    QList<QUrl> opened;
};

QTemporaryDir* StorePanelTest::s_state = nullptr;
QProcess* StorePanelTest::s_panel = nullptr;
int StorePanelTest::s_port = 0;

}  // namespace

TEST_F(StorePanelTest, BuysAPlanWithACouponAndAMethodThenCancelsTheOrderFromTheHistory)
{
    PlanStoreController store(services(), nullptr);
    runTask(store.loadTask());
    ASSERT_FALSE(store.hasError()) << store.error().toStdString();
    ASSERT_GE(store.plans().size(), 3);
    const QVariantMap monthly = store.plans().at(0).toMap();
    EXPECT_EQ(monthly.value("name").toString(), "Demo Monthly");
    bool twoYearOnly = false;
    for (const QVariant& p : store.plans())
        twoYearOnly |= p.toMap().value("plan").toMap().contains("two_year_price") &&
                       p.toMap().value("plan").toMap().value("two_year_price").toLongLong() > 0 &&
                       p.toMap().value("plan").toMap().value("month_price").isNull();
    EXPECT_TRUE(twoYearOnly);

    CheckoutController checkout(services(), nullptr);
    checkout.setPlan(monthly.value("plan"));
    runTask(checkout.loadDataTask());
    ASSERT_TRUE(checkout.loadError().isEmpty()) << checkout.loadError().toStdString();
    EXPECT_TRUE(checkout.couponEnabled());
    EXPECT_EQ(checkout.balanceText(), "12.00");
    EXPECT_FALSE(checkout.covered());  // 15 against a balance of 12
    checkout.setCoupon("DEMO10");
    runTask(checkout.submitTask());
    ASSERT_EQ(checkout.phase(), CheckoutController::ChoosingMethod) << checkout.statusText().toStdString();
    runTask(checkout.chooseMethodTask(1));
    ASSERT_EQ(checkout.phase(), CheckoutController::PaymentOpened) << checkout.statusText().toStdString();
    ASSERT_EQ(opened.size(), 1);
    const QString orderId = checkout.orderId();
    EXPECT_EQ(opened.first().scheme(), "https");
    EXPECT_TRUE(opened.first().toString().contains("/pay/" + orderId)) << opened.first().toString().toStdString();
    // Not paid in the browser yet: the check says so.
    runTask(checkout.confirmPaidTask());
    EXPECT_EQ(checkout.phase(), CheckoutController::PaymentOpened);
    EXPECT_EQ(checkout.statusText(), textWith("paymentNotConfirmed", {text("pendingPayment")}));

    OrderHistoryController history(services(), nullptr);
    runTask(history.loadTask());
    ASSERT_FALSE(history.hasError()) << history.error().toStdString();
    const QVariantMap first = history.orders().first().toMap();
    EXPECT_EQ(first.value("tradeNo").toString(), orderId);
    EXPECT_EQ(first.value("amountText").toString(), "13.50");  // the coupon's 10 % off
    EXPECT_TRUE(first.value("canPay").toBool());
    EXPECT_TRUE(first.value("canCancel").toBool());
    // Every state of the demo list is there, the unknown one without actions.
    QStringList kinds;
    for (const QVariant& o : history.orders()) {
        kinds << o.toMap().value("statusKind").toString();
        if (o.toMap().value("statusKind") == "unknown")
            EXPECT_FALSE(o.toMap().value("canPay").toBool());
    }
    for (const char* k : {"pending", "processing", "cancelled", "completed", "discounted", "unknown"})
        EXPECT_TRUE(kinds.contains(k)) << k;

    runTask(history.cancelOrderTask(orderId));
    EXPECT_EQ(history.orders().first().toMap().value("tradeNo").toString(), orderId);
    EXPECT_EQ(history.orders().first().toMap().value("statusKind").toString(), "cancelled");
    EXPECT_FALSE(history.orders().first().toMap().value("canPay").toBool());
}

TEST_F(StorePanelTest, APaymentFromTheBalanceIsConfirmedByTheOrdersStatus)
{
    PlanStoreController store(services(), nullptr);
    runTask(store.loadTask());
    QVariant pack;
    for (const QVariant& p : store.plans())
        if (p.toMap().value("name") == "Demo Traffic Pack")
            pack = p.toMap().value("plan");
    ASSERT_TRUE(pack.isValid());
    CheckoutController checkout(services(), nullptr);
    checkout.setPlan(pack);
    runTask(checkout.loadDataTask());
    EXPECT_EQ(checkout.selectedPeriod(), "onetime_price");
    ASSERT_TRUE(checkout.covered());  // 9.90 of 12.00
    runTask(checkout.submitTask());
    EXPECT_EQ(checkout.phase(), CheckoutController::Succeeded) << checkout.statusText().toStdString();
    EXPECT_TRUE(opened.isEmpty());
}
