#include <gtest/gtest.h>

#include <stdexcept>

#include "AccountFakes.h"
#include "common/TestSupport.h"
#include "screens/account/LanSharingController.h"
#include "screens/account/ProxyPortsController.h"

TEST(ProxyPorts, ParsePortAcceptsOnlyTheUnprivilegedRange)
{
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"1024", 1024}, {"65535", 65535}, {" 21080 ", 21080}, {"1023", std::nullopt},
        {"65536", std::nullopt}, {"80", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt},
    };
    for (const auto& [text, port] : cases)
        EXPECT_EQ(ProxyPortsController::parsePort(text), port) << text;
}

TEST(ProxyPorts, FieldsFollowTheInputRules)
{
    AccountFakes fake;
    ProxyPortsController c(fake.services());
    c.open();
    EXPECT_EQ(c.socksText(), "21080");  // the defaults
    EXPECT_EQ(c.httpText(), "21081");
    EXPECT_TRUE(c.canSave());

    c.setSocksText("80");
    EXPECT_FALSE(c.socksError().isEmpty());
    EXPECT_TRUE(c.httpError().isEmpty());
    EXPECT_FALSE(c.canSave());

    c.setSocksText("");
    EXPECT_TRUE(c.socksError().isEmpty());
    EXPECT_FALSE(c.canSave());

    c.setSocksText("30000");
    c.setHttpText("30000");
    EXPECT_EQ(c.socksError(), qtTrId("portsMustDiffer"));
    EXPECT_EQ(c.httpError(), qtTrId("portsMustDiffer"));
    EXPECT_FALSE(c.canSave());
    c.setHttpText("30001");
    EXPECT_TRUE(c.socksError().isEmpty());
    EXPECT_TRUE(c.httpError().isEmpty());

    c.setSocksText("12a3456");  // letters dropped, five digits at most
    EXPECT_EQ(c.socksText(), "12345");
}

TEST(ProxyPorts, SaveStoresAndClosesAFailedSaveOrResetStaysOpenWithTheReason)
{
    AccountFakes fake;
    ProxyPortsController c(fake.services());
    int finished = 0;
    QObject::connect(&c, &ProxyPortsController::finished, [&] { ++finished; });
    c.open();
    c.setSocksText("30000");
    c.setHttpText("30001");
    runTask(c.saveTask());
    EXPECT_EQ(fake.calls, QStringList{"ports:30000:30001"});
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(fake.successes.size(), 1);

    fake.failWrites = true;
    c.setSocksText("30002");
    runTask(c.saveTask());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(c.socksError(), qtTrId("settingsSaveFailed"));
    EXPECT_EQ(c.socksText(), "30002");  // the input stays

    c.open();
    runTask(c.resetTask());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(c.socksError(), qtTrId("settingsSaveFailed"));
    fake.failWrites = false;
    runTask(c.resetTask());
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(fake.stored.socksPort, 21080);
}

TEST(LanSharing, VirtualAdaptersAreRecognisedByName)
{
    const std::pair<const char*, bool> cases[] = {
        {"Ethernet", false}, {"Wi-Fi", false}, {"wlan0", false}, {"Tunnel adapter", false}, {"en0", false},
        {"vEthernet (WSL)", true}, {"Hyper-V Virtual Ethernet Adapter", true}, {"VMware Network Adapter VMnet8", true},
        {"utun3", true}, {"bridge100", true}, {"vboxnet0", true}, {"awdl0", true}, {"Tailscale", true},
        {"docker0", true}, {"wg0", true},
    };
    for (const auto& [name, isVirtual] : cases)
        EXPECT_EQ(LanSharingController::isVirtualAdapter(name), isVirtual) << name;
}

TEST(LanSharing, TheAddressPrefersPhysicalAdaptersAndSkipsUnusableAddresses)
{
    using List = QList<NetworkInterfaceEntry>;
    const std::pair<List, std::optional<QString>> cases[] = {
        {List{{"docker0", {"172.17.0.1"}}, {"Ethernet", {"192.168.1.20"}}}, QStringLiteral("192.168.1.20")},
        {List{{"vEthernet (WSL)", {"172.20.0.1"}}}, QStringLiteral("172.20.0.1")},
        {List{{"Wi-Fi", {"127.0.0.1", "169.254.10.20", "0.0.0.0", "255.255.255.255", "10.0.0.7"}}},
         QStringLiteral("10.0.0.7")},
        {List{{"Wi-Fi", {"169.254.10.20"}}, {"utun3", {"127.0.0.2"}}}, std::nullopt},
        {List{}, std::nullopt},
        {List{{"utun3", {"100.64.0.2"}}, {"Tunnel adapter", {"10.1.1.1"}}}, QStringLiteral("10.1.1.1")},
    };
    for (const auto& [list, expected] : cases)
        EXPECT_EQ(LanSharingController::chooseLanIpv4(list), expected) << (expected ? expected->toStdString() : "none");
}

TEST(LanSharing, DetectionListsTheInterfacesAndAFailedListingGivesNoAddress)
{
    AccountScreensServices services;
    EXPECT_EQ(runTask(LanSharingController::detectLanIpv4(services)), std::nullopt);  // nothing to list with
    services.listInterfaces = []() -> QCoro::Task<QList<NetworkInterfaceEntry>> {
        co_return QList<NetworkInterfaceEntry>{{"docker0", {"172.17.0.1"}}, {"Ethernet", {"192.168.1.20"}}};
    };
    EXPECT_EQ(runTask(LanSharingController::detectLanIpv4(services)), QStringLiteral("192.168.1.20"));
    services.listInterfaces = []() -> QCoro::Task<QList<NetworkInterfaceEntry>> {
        throw std::runtime_error("no interfaces");
        co_return QList<NetworkInterfaceEntry>{};
    };
    EXPECT_EQ(runTask(LanSharingController::detectLanIpv4(services)), std::nullopt);
}

TEST(LanSharing, MaskLengthIsBounded)
{
    EXPECT_EQ(LanSharingController::maskFor(QString(26, 'A')).size(), 26);
    EXPECT_EQ(LanSharingController::maskFor("ABCDE").size(), 8);
    EXPECT_EQ(LanSharingController::maskFor(QString(40, 'A')).size(), 26);
}

TEST(LanSharing, OpeningWithExposureOnGeneratesCredentialsAndUrlsFollowTheMask)
{
    AccountFakes fake;
    fake.stored.lanProxyEnabled = true;
    fake.interfaces = {{"Ethernet", {"192.168.1.20"}}};
    LanSharingController c(fake.services());
    runTask(c.openTask());
    EXPECT_EQ(fake.generated, 1);
    EXPECT_TRUE(c.enabled());
    EXPECT_EQ(c.address(), "192.168.1.20");
    const QString real = "socks5://korvalen:GENERATEDPASSWORD234567ABCD@192.168.1.20:21080";
    EXPECT_FALSE(c.socksUrl().contains("GENERATED"));  // masked like the password row
    EXPECT_TRUE(c.socksUrl().contains(LanSharingController::maskFor(c.password())));
    c.copy("socks");
    c.copy("password");
    EXPECT_EQ(fake.copied, (QStringList{real, "GENERATEDPASSWORD234567ABCD"}));
    c.setShowPassword(true);
    EXPECT_EQ(c.socksUrl(), real);
    EXPECT_EQ(c.httpUrl(), "http://korvalen:GENERATEDPASSWORD234567ABCD@192.168.1.20:21081");

    runTask(c.regenerateTask());
    EXPECT_TRUE(c.httpUrl().contains("REGENERATED2"));
    EXPECT_FALSE(c.regenerating());
    EXPECT_TRUE(fake.calls.isEmpty());  // nothing written before apply
}

TEST(LanSharing, SwitchingOnGeneratesOnlyApplyWritesAndNoAddressKeepsThePlaceholder)
{
    AccountFakes fake;
    LanSharingController c(fake.services());
    int finished = 0;
    QObject::connect(&c, &LanSharingController::finished, [&] { ++finished; });
    runTask(c.openTask());
    EXPECT_FALSE(c.enabled());
    EXPECT_EQ(fake.generated, 0);
    EXPECT_TRUE(c.socksUrl().contains("<LAN_IP>"));
    runTask(c.toggleTask(true));
    EXPECT_TRUE(c.enabled());
    EXPECT_EQ(fake.generated, 1);
    EXPECT_TRUE(fake.calls.isEmpty());
    runTask(c.applyTask());
    EXPECT_EQ(fake.calls, QStringList{"lan:1"});
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(fake.stored.lanProxyEnabled);
}
