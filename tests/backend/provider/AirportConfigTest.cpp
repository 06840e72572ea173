/*
 * Feeds small JSON texts through AirportConfig::fromJson and checks the fields that come out, then
 * writes configs back with toJson. The reader accepts several key names for one value and fills in
 * defaults, while the writer uses a single fixed set of keys. Wrong types must end in FormatError
 * rather than in a default.
 */
#include <gtest/gtest.h>

#include "backend/provider/AirportConfig.h"
#include "foundation/Errors.h"

namespace {
// The text has to be valid JSON because the parse result is dereferenced unchecked; a FormatError
// seen by a test therefore comes from fromJson.
AirportConfig read(const char* text) { return AirportConfig::fromJson(*json::parse(QByteArray(text))); }
}  // namespace

TEST(AirportConfig, EmptyObjectGivesEveryDefault)
{
    const AirportConfig c = read("{}");
    EXPECT_EQ(c.airportId, "");
    EXPECT_EQ(c.panelType, "sspanel");
    EXPECT_FALSE(c.inviteDomain.has_value());
    EXPECT_TRUE(c.dnsList.isEmpty());
    EXPECT_EQ(c.features.maxDevices, 3);
    EXPECT_EQ(c.features.latencyMultiplier, 1.0);
    EXPECT_TRUE(c.features.enableCheckin);
    EXPECT_FALSE(c.features.emailVerify);
    EXPECT_EQ(c.branding.appName, "App");
    EXPECT_EQ(c.branding.primaryColor, "#A855F7");
    EXPECT_EQ(c.branding.homeLayout, "default");
    EXPECT_FALSE(c.branding.logoUrl.has_value());
    EXPECT_EQ(c.subscription.updateInterval, 3600);
    EXPECT_EQ(c.subscription.formats, (QStringList{"clash", "v2ray"}));
    EXPECT_FALSE(c.announcement.has_value());
}

TEST(AirportConfig, FirstPresentNonNullKeyWins)
{
    struct Case { const char* json; QString id; std::optional<QString> invite; };
    // A null value counts as absent, so the search goes on to airport_id and gives "b". An empty
    // string counts as present and ends the search with "". For the invite domain, panel_url is
    // used when invite_domain is missing.
    const Case cases[] = {
        {R"({"service_id":"a","airport_id":"b"})", "a", std::nullopt},
        {R"({"airport_id":"b"})", "b", std::nullopt},
        {R"({"service_id":null,"airport_id":"b"})", "b", std::nullopt},
        {R"({"service_id":"","airport_id":"b"})", "", std::nullopt},
        {R"({"panel_url":"p.example"})", "", QString("p.example")},
        {R"({"panel_url":"p.example","invite_domain":"i.example"})", "", QString("i.example")},
    };
    for (const auto& c : cases) {
        const AirportConfig cfg = read(c.json);
        EXPECT_EQ(cfg.airportId, c.id) << c.json;
        EXPECT_EQ(cfg.inviteDomain, c.invite) << c.json;
    }
}

TEST(AirportConfig, LooseNumbersAndStrictTypes)
{
    // The integer 2 is taken as 2.0 and the number 123 as the text "123". An empty formats list
    // stays empty instead of becoming the default pair, and an empty announcement object still
    // counts as an announcement.
    const AirportConfig c = read(R"({"features":{"latency_multiplier":2,"recaptcha_site_key":123},
        "subscription":{"formats":[]},"announcement":{}})");
    EXPECT_EQ(c.features.latencyMultiplier, 2.0);
    EXPECT_EQ(c.features.recaptchaSiteKey, "123");
    EXPECT_TRUE(c.subscription.formats.isEmpty());
    ASSERT_TRUE(c.announcement.has_value());
    EXPECT_EQ(c.announcement->id, 0);
    EXPECT_FALSE(c.announcement->title.has_value());
    EXPECT_FALSE(read(R"({"announcement":null})").announcement.has_value());

    // The leniency above is per field: a number is refused for app_name, and neither "3" for a
    // count nor 1 for a boolean is converted.
    for (const char* bad : {R"({"features":{"max_devices":"3"}})", R"({"dns_list":["1.1.1.1",2]})",
                            R"({"announcement":[]})", R"({"branding":{"app_name":5}})", R"({"features":[]})",
                            R"({"features":{"enable_register":1}})"})
        EXPECT_THROW(read(bad), FormatError) << bad;
}

TEST(AirportConfig, WriterOutputReadsBackEqualAndUsesTheWriterKeys)
{
    const AirportConfig c = read(R"({"service_id":"X"})");
    const Json out = c.toJson();
    // Comparing the whole text pins the key order too. The id read from service_id comes out as
    // airport_id, and unset optional values leave no key behind.
    EXPECT_EQ(json::toStd(out),
              R"({"airport_id":"X","airport_name":"","panel_type":"sspanel",)"
              R"("features":{"enable_register":true,"enable_payment":true,"enable_invite":true,"max_devices":3,)"
              R"("latency_multiplier":1.0,"enable_checkin":true,"enable_transfer":false,"email_verify":false,)"
              R"("recaptcha_enable":false,"recaptcha_site_key":""},)"
              R"("branding":{"app_name":"App","primary_color":"#A855F7","button_style":"default","home_layout":"default"},)"
              R"("subscription":{"update_interval":3600,"formats":["clash","v2ray"],"auto_update":true}})");
    // Fills the optional fields so that one lost by the writer would make the two configs differ.
    const AirportConfig full = read(R"({"service_id":"A","service_name":"N","panel_url":"p","dns_list":["8.8.8.8"],
        "api_domains":["https://api.example"],"branding":{"logo_url":"l","privacy_url":"pv"},
        "announcement":{"id":4,"content":"c","title":"t","updated_at":9,"important":true}})");
    EXPECT_EQ(AirportConfig::fromJson(full.toJson()), full);
}
