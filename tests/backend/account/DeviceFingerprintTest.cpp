/*
 * Checks how device facts and user maps become typed values and JSON. The fingerprint tests feed
 * DeviceFingerprint from a fixed device-information object and from provider callbacks, and swap
 * these between calls, so a later collect() or networkType() must read the new source. The static
 * rules are checked directly against tables of inputs. The user tests give JSON maps to
 * UserInfo::fromMap, then go through UserInfo::fetch with a fake backend whose handler decides the
 * reply.
 */
#include <gtest/gtest.h>

#include "AccountTestSupport.h"
#include "backend/account/CoreApiException.h"
#include "backend/account/UserInfo.h"

TEST(DeviceFingerprintTest, SnapshotKeysAndFallbacks)
{
    // The fingerprint gets the address of info, so info is declared first and outlives it;
    // resetting info.info further down changes what the next collect() sees.
    FixedDeviceInfo info;
    DeviceFingerprint fingerprint(&info);
    // The fractions show that sizes are cut, not rounded: 1920.7 must give 1920, where rounding
    // would give 1921.
    fingerprint.setViewSizeProvider([] { return std::optional<QSizeF>(QSizeF(1920.7, 1080.2)); });
    Json json = fingerprint.collect().toJson();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    // Comparing vectors pins the order as well as the names. The expected order is not
    // alphabetical, so Json has to keep insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"device_hardware_id", "device_os_version", "device_timezone",
                                              "device_language", "screen_resolution", "is_emulator", "is_rooted"}));
    EXPECT_EQ(json["device_hardware_id"], DeviceFingerprint::hashIdentifier(info.info->machineId).toStdString());
    EXPECT_EQ(json["screen_resolution"], "1920x1080");
    EXPECT_EQ(json["is_emulator"], false);

    // No answer from the device-information service, a minimised window.
    info.info.reset();
    // One zero side is enough to drop screen_resolution, although the height of 700 is usable by
    // itself.
    fingerprint.setViewSizeProvider([] { return std::optional<QSizeF>(QSizeF(0, 700)); });
    json = fingerprint.collect().toJson();
    EXPECT_FALSE(json.contains("device_hardware_id"));
    EXPECT_FALSE(json.contains("device_os_version"));
    EXPECT_FALSE(json.contains("screen_resolution"));
    for (const char* key : {"device_timezone", "device_language", "is_emulator", "is_rooted"})
        EXPECT_TRUE(json.contains(key)) << key;
}

TEST(DeviceFingerprintTest, HashOffsetAndNetworkRules)
{
    // SHA-256 of the empty input for an empty identifier.
    EXPECT_EQ(DeviceFingerprint::hashIdentifier(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The well-known SHA-256 test vector for "abc", in lower-case hex.
    EXPECT_EQ(DeviceFingerprint::hashIdentifier("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    EXPECT_EQ(DeviceFingerprint::formatUtcOffset(8 * 3600), "8:00:00.000000");
    // -(18000 + 1800) = -19800 seconds. The sign stands before the whole offset and the minutes
    // count away from zero, so the result is -5:30 and not -6:30. Hours are not padded to two
    // digits.
    EXPECT_EQ(DeviceFingerprint::formatUtcOffset(-(5 * 3600 + 1800)), "-5:30:00.000000");
    EXPECT_EQ(DeviceFingerprint::formatUtcOffset(0), "0:00:00.000000");

    // The rows pin precedence, whatever the order of the list: "none" beats "wifi", "vpn" beats
    // "ethernet", "wifi" beats "cellular". An empty list is "none", while a kind outside the known
    // set is "unknown".
    const struct {
        QStringList kinds;
        const char* type;
    } cases[] = {
        {{}, "none"},
        {{"none", "wifi"}, "none"},
        {{"ethernet", "vpn"}, "vpn"},
        {{"cellular", "wifi"}, "wifi"},
        {{"cellular"}, "cellular"},
        {{"ethernet"}, "ethernet"},
        {{"bluetooth"}, "unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceFingerprint::networkTypeFor(c.kinds), c.type) << c.kinds.join(",").toStdString();

    // What counts as a VPN's interface when the platform lists the active ones.
    const struct {
        // Either name can reveal a VPN: "{5A1C}" says nothing, but its human name does. The type
        // alone does not rule one out, since the TAP adapter reports Ethernet just as eth0 does.
        const char* name;
        const char* humanName;
        QNetworkInterface::InterfaceType type;
        bool vpn;
    } interfaces[] = {
        {"tun0", "tun0", QNetworkInterface::Unknown, true},
        {"wg0", "wg0", QNetworkInterface::Unknown, true},
        {"utun3", "utun3", QNetworkInterface::Virtual, true},
        {"ppp0", "ppp0", QNetworkInterface::Ppp, true},
        {"{5A1C}", "Wintun Userspace Tunnel", QNetworkInterface::Virtual, true},
        {"{77E0}", "TAP-Windows Adapter V9", QNetworkInterface::Ethernet, true},
        {"eth0", "eth0", QNetworkInterface::Ethernet, false},
        {"wlan0", "wlan0", QNetworkInterface::Wifi, false},
        {"docker0", "docker0", QNetworkInterface::Ethernet, false},
        {"{9B21}", "Intel(R) Ethernet Connection", QNetworkInterface::Ethernet, false},
    };
    for (const auto& i : interfaces)
        EXPECT_EQ(DeviceFingerprint::isVpnInterface(i.name, i.humanName, i.type), i.vpn) << i.humanName;

    FixedDeviceInfo info;
    DeviceFingerprint fingerprint(&info);
    fingerprint.setConnectionKindsProvider([] { return std::optional<QStringList>(QStringList{"vpn", "ethernet"}); });
    EXPECT_EQ(fingerprint.networkType(), QStringLiteral("vpn"));
    // An empty optional means the provider had no answer, which gives "unknown"; an empty list
    // would be an answer and give "none".
    fingerprint.setConnectionKindsProvider([] { return std::optional<QStringList>(); });
    EXPECT_EQ(fingerprint.networkType(), QStringLiteral("unknown"));
    EXPECT_EQ(fingerprint.networkInfo().toJson(), (Json{{"network_type", "unknown"}}));
    // An unset network type is left out of the JSON rather than written as null.
    EXPECT_EQ(HeartbeatNetworkInfo{}.toJson(), Json::object());
}

TEST(UserInfoTest, SourcesDefaultsAndTypes)
{
    // With "total" and "expires" absent, "transfer_enable" and "expired_at" fill in. A numeric
    // uuid is turned into text, and a null avatar_url counts as absent instead of as a wrong type.
    UserInfo info = UserInfo::fromMap(Json{{"email", "a@b.c"}, {"transfer_enable", 100}, {"expired_at", 7},
                                           {"balance", 12}, {"plan_id", 2}, {"uuid", 42}, {"avatar_url", nullptr}});
    EXPECT_EQ(info.email, "a@b.c");
    EXPECT_EQ(info.totalTraffic, 100);
    EXPECT_EQ(info.expiry, 7);
    EXPECT_EQ(info.uuid, QStringLiteral("42"));
    // When both names are present, "total" wins over "transfer_enable" (5, not 100) and "expires"
    // over "expired_at" (9, not 7).
    info = UserInfo::fromMap(Json{{"total", 5}, {"transfer_enable", 100}, {"expires", 9}, {"expired_at", 7}});
    EXPECT_EQ(info.totalTraffic, 5);
    EXPECT_EQ(info.expiry, 9);
    EXPECT_EQ(info.email, "");
    EXPECT_FALSE(info.uuid);
    EXPECT_EQ(UserInfo::fromMap(Json::object()).totalTraffic, 0);
    // Wrong types throw instead of being converted: "5" is not parsed, 1.5 is not cut to 1, and
    // true is not taken as a plan number.
    for (const Json& bad : {Json{{"email", 1}}, Json{{"total", "5"}}, Json{{"transfer_enable", 1.5}},
                            Json{{"avatar_url", 3}}, Json{{"plan_id", true}}})
        EXPECT_THROW(UserInfo::fromMap(bad), FormatError) << bad.dump();
}

TEST(UserInfoTest, FetchReadsTheUserMapAndTurnsBackendRefusalsIntoCoreApiErrors)
{
    AccountFixture f;
    Json reply = Json{{"u", {{"email", "u@x"}, {"uuid", "id-1"}}}};
    // The handler holds reply by reference, so assigning a new value below changes the next answer
    // without a new handler.
    f.backend.handler = [&](const QString&, const Json&) { return AccountFixture::ok(reply); };
    // The token must be saved before the fetch, because the request's envelope is expected to
    // carry it in "s".
    runTask(f.config.saveV2SessionToken(QStringLiteral("st_1")));
    UserInfo info = runTask(UserInfo::fetch(f.api));
    EXPECT_EQ(info.uuid, QStringLiteral("id-1"));
    EXPECT_EQ(f.lastEnvelope()["s"], "st_1");
    reply = Json{{"email", "whole@x"}};  // no "u": the whole reply is the user
    EXPECT_EQ(runTask(UserInfo::fetch(f.api)).email, "whole@x");

    f.backend.handler = [](const QString&, const Json&) { return AccountFixture::fail(2002, "not logged in"); };
    try {
        runTask(UserInfo::fetch(f.api));
        // Reached only if fetch returns normally; a refusal has to surface as an exception.
        ADD_FAILURE();
    } catch (const CoreApiException& e) {
        EXPECT_EQ(e.message(), "not logged in");
    }
}
