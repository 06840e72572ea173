#include <gtest/gtest.h>

#include <QTimer>

#include <QCoroTimer>

#include "AccountFakes.h"
#include "backend/account/CoreApiException.h"
#include "common/TestSupport.h"
#include "common/UserTextScan.h"
#include "foundation/ApiMemoryCache.h"
#include "screens/account/AccountScreensServices.h"
#include "screens/account/ProfileController.h"
#include "shell/l10n/AppLanguage.h"
#include "shell/l10n/AppLocalizations.h"

namespace {
constexpr qint64 kGiB = 1024LL * 1024 * 1024;

SubscriptionInfo demoSub(qint64 expiredAt, std::optional<QString> planName = QStringLiteral("Demo Monthly"))
{
    SubscriptionInfo s;
    s.planId = 1;
    s.expiredAt = expiredAt;
    s.upload = 10 * kGiB;
    s.download = 15 * kGiB;
    s.total = 100 * kGiB;
    s.planName = std::move(planName);
    return s;
}

struct ProfileFixture : ::testing::Test {
    AccountFakes fake;
    ProfileFixture()
    {
        fake.subscription = [this]() -> QCoro::Task<SubscriptionInfo> { co_return demoSub(fake.now.toSecsSinceEpoch() + 86400); };
        fake.user = []() -> QCoro::Task<UserInfo> {
            UserInfo u;
            u.email = "demo@vabrix.test";
            u.balance = 1234;
            co_return u;
        };
        fake.devices = []() -> QCoro::Task<DeviceListResult> {
            DeviceListResult r;
            r.success = true;
            r.maxDevices = 5;
            DeviceEntry a;
            a.isOnline = true;
            DeviceEntry b;
            r.devices << a << b << a;
            co_return r;
        };
    }
};
}  // namespace

TEST(ProfileFigures, TrafficUnitsFollowTheSize)
{
    const std::pair<double, const char*> cases[] = {
        {1536, "1.5 TB"}, {1024, "1.0 TB"}, {12.34, "12.3 GB"}, {1, "1.0 GB"}, {0.5, "512 MB"}, {0, "0 MB"},
    };
    for (const auto& [gb, text] : cases)
        EXPECT_EQ(ProfileController::formatTrafficGb(gb), QString(text)) << gb;
}

TEST(ProfileFigures, DeviceLimitRule)
{
    EXPECT_TRUE(ProfileController::isUnlimited(999, std::nullopt));
    EXPECT_TRUE(ProfileController::isUnlimited(0, std::nullopt));
    EXPECT_FALSE(ProfileController::isUnlimited(5, std::nullopt));
    EXPECT_FALSE(ProfileController::isUnlimited(0, false));
    EXPECT_TRUE(ProfileController::isUnlimited(3, true));
}

TEST_F(ProfileFixture, ALoadFillsTheCardFromTheBackend)
{
    ProfileController c(fake.services());
    EXPECT_TRUE(c.loading());
    runTask(c.loadTask());
    EXPECT_FALSE(c.loading());
    EXPECT_EQ(c.email(), "demo@vabrix.test");
    EXPECT_EQ(c.planName(), "Demo Monthly");
    EXPECT_TRUE(c.hasPlanBadge());
    EXPECT_TRUE(c.subscriptionActive());
    EXPECT_EQ(c.usedText(), "25.0 GB");
    EXPECT_EQ(c.totalText(), "100.0 GB");
    EXPECT_EQ(c.usagePercentText(), "25.0%");
    EXPECT_DOUBLE_EQ(c.usageFraction(), 0.25);
    EXPECT_TRUE(c.balanceText().endsWith(": ¥12.34"));
    EXPECT_EQ(c.devicesText(), "2 / 5");
    EXPECT_EQ(c.expiryText(), ProfileController::expiryDateText(fake.now.toSecsSinceEpoch() + 86400));
    ASSERT_TRUE(fake.cachedSub);  // stored for the next page
}

TEST_F(ProfileFixture, ExpiryZeroTotalAndMissingPlanNameShowNoMadeUpFigures)
{
    fake.subscription = [this]() -> QCoro::Task<SubscriptionInfo> {
        SubscriptionInfo s = demoSub(0, std::nullopt);
        s.planId = 0;
        s.total = 0;
        co_return s;
    };
    ProfileController c(fake.services());
    runTask(c.loadTask());
    EXPECT_FALSE(c.hasPlanBadge());  // no "VIP" stand-in
    EXPECT_TRUE(c.subscriptionActive());
    EXPECT_FALSE(c.hasExpiry());
    EXPECT_EQ(c.usagePercentText(), "0.0%");
    EXPECT_DOUBLE_EQ(c.usageFraction(), 0.0);
    EXPECT_EQ(c.totalText(), "0 MB");
}

TEST_F(ProfileFixture, APassedExpiryShowsExpiredAndAFullBarClamps)
{
    fake.subscription = [this]() -> QCoro::Task<SubscriptionInfo> {
        SubscriptionInfo s = demoSub(fake.now.toSecsSinceEpoch() - 60);
        s.download = 200 * kGiB;
        co_return s;
    };
    ProfileController c(fake.services());
    runTask(c.loadTask());
    EXPECT_FALSE(c.subscriptionActive());
    EXPECT_DOUBLE_EQ(c.usageFraction(), 1.0);
}

TEST_F(ProfileFixture, AFailureWithoutCacheShowsTheExplainedTextNotTheAddress)
{
    fake.subscription = []() -> QCoro::Task<SubscriptionInfo> {
        throw CoreApiException(QStringLiteral("Service unavailable"));
        co_return SubscriptionInfo();
    };
    ProfileController c(fake.services());
    runTask(c.loadTask());
    EXPECT_FALSE(c.loading());
    EXPECT_EQ(c.errorText(), "explained: CoreApiException: Service unavailable");

    // With cached data the content stays and no error view appears.
    fake.cachedSub = demoSub(0);
    ProfileController cached(fake.services());
    runTask(cached.loadTask());
    EXPECT_TRUE(cached.errorText().isEmpty());
    EXPECT_EQ(cached.totalText(), "100.0 GB");
}

TEST_F(ProfileFixture, OnlyTheNewestOfOverlappingLoadsApplies)
{
    // The first load's answer is held back until the second load has finished.
    std::shared_ptr<QTimer> gate;
    int call = 0;
    fake.subscription = [&]() -> QCoro::Task<SubscriptionInfo> {
        const int mine = ++call;
        if (mine == 1) {
            auto timer = std::make_shared<QTimer>();
            timer->setSingleShot(true);
            timer->start(600'000);
            gate = timer;
            co_await *timer;
        }
        SubscriptionInfo s = demoSub(0, mine == 1 ? QStringLiteral("Old plan") : QStringLiteral("New plan"));
        s.total = (mine == 1 ? 1 : 2) * kGiB;
        co_return s;
    };
    ProfileController c(fake.services());
    auto first = c.loadTask();
    runTask(c.loadTask());
    EXPECT_EQ(c.totalText(), "2.0 GB");
    ASSERT_TRUE(gate);
    gate->start(0);
    runTask(std::move(first));
    EXPECT_EQ(c.totalText(), "2.0 GB");
    EXPECT_EQ(c.planName(), "New plan");
}

// The account signs out while the page's first request is out: the sign-out clears the account's cache,
// and neither the record nor the device list that arrive afterwards is put back into it. The same load
// without a sign-out stores both, so the check is not that nothing is ever stored.
TEST_F(ProfileFixture, AnswersOfASignedOutAccountAreNotStoredInItsClearedCache)
{
    ApiMemoryCache& cache = ApiMemoryCache::instance();
    const AccountScreensServices real = AccountScreensServices::defaults();
    std::shared_ptr<QTimer> gate;
    bool hold = false;
    fake.subscription = [&]() -> QCoro::Task<SubscriptionInfo> {
        if (hold) {
            auto timer = std::make_shared<QTimer>();
            timer->setSingleShot(true);
            timer->start(600'000);
            gate = timer;
            co_await *timer;
        }
        co_return demoSub(fake.now.toSecsSinceEpoch() + 86400, QStringLiteral("Old account's plan"));
    };
    const auto services = [&] {
        AccountScreensServices s = fake.services();
        s.cachedSubscription = real.cachedSubscription;
        s.subscriptionStale = real.subscriptionStale;
        s.storeSubscription = real.storeSubscription;
        s.cachedDevices = real.cachedDevices;
        s.storeDevices = real.storeDevices;
        s.sessionTicket = real.sessionTicket;
        return s;
    };

    for (const bool signOut : {false, true}) {
        cache.clear();
        hold = signOut;
        gate.reset();
        ProfileController c(services());
        auto load = c.loadTask();
        if (signOut) {
            ASSERT_TRUE(waitUntil([&] { return gate != nullptr; }));
            cache.clear();
            gate->start(0);
        }
        runTask(std::move(load));
        const SubscriptionInfo* stored = cache.subscriptionInfoAs<SubscriptionInfo>();
        const bool devicesStored = cache.deviceList<QList<DeviceEntry>>().has_value();
        if (signOut) {
            EXPECT_EQ(stored, nullptr) << "the signed-out account's record was cached again";
            EXPECT_FALSE(devicesStored) << "the signed-out account's devices were cached again";
        } else {
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(stored->planName, QStringLiteral("Old account's plan"));
            EXPECT_TRUE(devicesStored);
        }
    }
    cache.clear();
}

TEST_F(ProfileFixture, TheShellsPlanNameWinsAndAnEmptyOneDoesNot)
{
    ProfileController c(fake.services());
    c.applyInputs("shell@vabrix.test", "Shell plan", 3.5, "");
    runTask(c.loadTask());
    EXPECT_EQ(c.planName(), "Shell plan");
    EXPECT_EQ(c.email(), "shell@vabrix.test");
    c.applyInputs("other@vabrix.test", "", 0, "");
    EXPECT_EQ(c.planName(), "Shell plan");
    EXPECT_EQ(c.email(), "shell@vabrix.test");
}

TEST_F(ProfileFixture, AFailedSettingsWriteRevertsAndSaysSo)
{
    ProfileController c(fake.services());
    runTask(c.setAllowIntranetDnsTask(true));
    EXPECT_TRUE(c.allowIntranetDns());
    EXPECT_TRUE(c.settingsError().isEmpty());

    fake.failWrites = true;
    runTask(c.setAllowIntranetDnsTask(false));
    EXPECT_TRUE(c.allowIntranetDns());  // back to the stored value
    EXPECT_FALSE(c.settingsError().isEmpty());
    EXPECT_EQ(fake.errors.size(), 1);

    runTask(c.setTunModeTask(true));
    EXPECT_FALSE(c.tunMode());
    fake.failWrites = false;
    runTask(c.setTunModeTask(true));
    EXPECT_TRUE(c.tunMode());
    EXPECT_TRUE(c.settingsError().isEmpty());
    EXPECT_EQ(fake.stored.tunnelMode, TunnelMode::tun);
}

TEST_F(ProfileFixture, TunAndHardCutAreOfferedOnlyWhereSupported)
{
    fake.tun = false;
    fake.hardCut = false;
    ProfileController c(fake.services());
    EXPECT_FALSE(c.tunSupported());
    EXPECT_FALSE(c.hardCutSupported());
    runTask(c.setTunModeTask(true));
    runTask(c.setHardCutoverTask(true));
    EXPECT_TRUE(fake.calls.isEmpty());
    EXPECT_FALSE(c.tunMode());

    // Tapping the selected option writes nothing.
    fake.tun = true;
    runTask(c.setTunModeTask(false));
    EXPECT_TRUE(fake.calls.isEmpty());
}

// The hard cut switch's label and help are the interface language's catalogue texts, in any of the sixteen.
TEST_F(ProfileFixture, TheHardCutSwitchSpeaksTheInterfaceLanguage)
{
    const AppLocalizations english = lookupAppLocalizations(QStringLiteral("en"));
    for (const char* locale : {"ar", "de", "zh", "en"}) {
        SCOPED_TRACE(locale);
        ASSERT_TRUE(AppLanguage::instance().switchTo(QString::fromLatin1(locale)));
        const AppLocalizations texts = lookupAppLocalizations(QString::fromLatin1(locale));
        ProfileController c(fake.services());
        const QString title = c.hardCutTitle(), help = c.hardCutSubtitle();
        EXPECT_EQ(title, texts.hardCutTitle());
        EXPECT_EQ(help, texts.hardCutSubtitle());
        if (QLatin1String(locale) != QLatin1String("en"))
            EXPECT_NE(title, english.hardCutTitle());
        for (const QString& shown : {title, help})
            EXPECT_EQ(usertext::foreignScript(shown, QString::fromLatin1(locale)), QStringList()) << shown.toStdString();
    }
}

TEST_F(ProfileFixture, PortsShowTheStoredOnesWhileDisconnectedAndTheCoresWhileConnected)
{
    fake.stored.socksPort = 31080;
    fake.stored.httpPort = 31081;
    ProfileController c(fake.services());
    EXPECT_EQ(c.socksPortText(), "31080");
    EXPECT_EQ(c.httpPortText(), "31081");
    // The core may hold other ports than the stored ones (changed since it started): it tells what listens.
    fake.live = std::make_pair(21080, 21081);
    c.refreshSettings();
    EXPECT_EQ(c.socksPortText(), "21080");
    EXPECT_EQ(c.httpPortText(), "21081");
    fake.live = std::nullopt;
    c.refreshSettings();
    EXPECT_EQ(c.socksPortText(), "31080");
}

TEST_F(ProfileFixture, SettingsChangedElsewhereShowAtOnce)
{
    ProfileController c(fake.services());
    fake.stored.lanProxyEnabled = true;
    fake.stored.hardCutoverOnSwitch = true;
    ASSERT_TRUE(fake.notify);
    fake.notify();
    EXPECT_TRUE(c.lanProxyEnabled());
    EXPECT_TRUE(c.hardCutover());
}
