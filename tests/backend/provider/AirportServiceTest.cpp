/*
 * Runs AirportService against a local HTTP server whose answer each test sets, with storage and an
 * in-memory cache supplied by ProviderFixture. A configuration can arrive from storage, from the
 * bootstrap request or through applyServiceConfig, and the tests separate caching it from applying
 * it. Applying makes isLoaded true, emits configChanges and passes the API domains to one of two
 * handlers, which record them here. Most tests prepare storage and the reply first, then run init,
 * because init decides from the stored config whether it needs the server.
 */
#include <gtest/gtest.h>

#include "../http/HttpTestPeers.h"
#include "ProviderTestSupport.h"
#include "backend/http/NameResolver.h"
#include "backend/http/RhttpClient.h"
#include "backend/provider/AirportService.h"
#include "foundation/Errors.h"

namespace {

// The api_domains key is left out entirely when the list is empty. The default invite domain is
// one that a cached config may carry, so a test that changes only the id exercises only the
// airport check.
Json configObject(const QString& airportId, const QString& inviteDomain = "panel.example", QStringList apiDomains = {})
{
    Json data{{"service_id", json::utf8(airportId)}, {"service_name", "Demo"}, {"invite_domain", json::utf8(inviteDomain)}};
    if (!apiDomains.isEmpty()) {
        Json list = Json::array();
        for (const QString& d : apiDomains)
            list.push_back(json::utf8(d));
        data["api_domains"] = list;
    }
    return data;
}

// Gives an empty string when the task succeeds, which fails a comparison against any non-empty
// expected prefix.
QString failureOf(QCoro::Task<AirportConfig>&& task)
{
    try {
        runTask(std::move(task));
    } catch (const std::exception& e) {
        return errorText(e);
    }
    return {};
}

class AirportServiceTest : public ::testing::Test {
protected:
    AirportServiceTest()
    {
        // Drops the trailing slash so that the primary address is a bare base URL.
        fx.setPrimary(server.url("/").chopped(1));
        service.setKeyInvalidator([this] { ++keyInvalidations; });
        service.setApiDomainHandlers(
            [this](QStringList d) -> QCoro::Task<void> {
                initialized << d;
                co_return;
            },
            [this](QStringList d) -> QCoro::Task<void> {
                updated << d;
                co_return;
            });
    }
    // Runs the event loop while the members still exist, since the body of a destructor is
    // executed before its members are destroyed. Work left over from a test can then finish
    // against live objects.
    ~AirportServiceTest() override { spinFor(std::chrono::milliseconds(50)); }

    void answer(int status, const QByteArray& body)
    {
        replyStatus = status;
        replyBody = body;
    }
    void answerConfig(const Json& data) { answer(200, json::toBytes(Json{{"code", 0}, {"data", data}})); }
    // Fills storage only and leaves the in-memory cache empty, as after a restart.
    void storeCachedConfig(const Json& object) { runTask(fx.storage().writeJson("airport_config", object)); }

    int replyStatus = 200;
    QByteArray replyBody = "{}";
    bool silent = false;
    TestPeer* held = nullptr;  // the request a silent server has not answered yet
    // The reply fields are read on each request, so a test can change the answer between two
    // calls. They are declared above the server and therefore outlive it.
    TestHttpServer server{[this](TestPeer& peer, const ServedRequest&) {
        if (silent)
            held = &peer;
        else
            peer.send(TestHttpServer::reply(replyStatus, replyBody));
    }};
    ProviderFixture fx;
    NameResolver resolver;
    RhttpClient http{RhttpClient::Options{}, &resolver};
    // Takes pointers to the members declared above it, so it has to stay below them: it is then
    // built after them and destroyed before them.
    AirportService service{&fx.storage(), &fx.cache(), &http};
    int keyInvalidations = 0;
    QList<QStringList> initialized;
    QList<QStringList> updated;
};

}  // namespace

TEST(AirportServiceRules, CachedInviteDomainMustNameAPanelHost)
{
    // A host is refused when "api" stands as a word of its own next to a hyphen, in either case,
    // as in "edge-API" and "Api-1". In "apix" it is just part of a longer word and the host
    // passes.
    EXPECT_TRUE(AirportService::isUsableCachedDomain(QString("panel.example.com")));
    EXPECT_FALSE(AirportService::isUsableCachedDomain(std::nullopt));
    EXPECT_FALSE(AirportService::isUsableCachedDomain(QString()));
    EXPECT_FALSE(AirportService::isUsableCachedDomain(QString("edge-API.example.com")));
    EXPECT_FALSE(AirportService::isUsableCachedDomain(QString("Api-1.example.com")));
    EXPECT_TRUE(AirportService::isUsableCachedDomain(QString("apix.example.com")));
}

TEST_F(AirportServiceTest, CurrentAirportIdIsTheStoredRuntimeIdWhenNotEmpty)
{
    EXPECT_EQ(service.currentAirportId(), "AIRPORT_7B3D90A4E615");
    // An empty stored id must not replace the built-in one; only the non-empty value written
    // further down does.
    fx.write("runtime_airport_id", "");
    runTask(service.restoreRuntimeAirportId());
    EXPECT_EQ(service.currentAirportId(), "AIRPORT_7B3D90A4E615");
    fx.write("runtime_airport_id", "AIRPORT_OTHER");
    runTask(service.restoreRuntimeAirportId());
    EXPECT_EQ(service.currentAirportId(), "AIRPORT_OTHER");
}

TEST_F(AirportServiceTest, BootstrapSendsTheIdentityHeadersAndCachesWithoutApplying)
{
    fx.write("device_id", "device-123");
    answerConfig(configObject("AIRPORT_7B3D90A4E615", "panel.example", {"api.example"}));
    const AirportConfig config = runTask(service.fetchConfig());

    EXPECT_EQ(config.airportId, "AIRPORT_7B3D90A4E615");
    // Fetching alone does not apply the result; init and refreshConfig do that.
    EXPECT_FALSE(service.isLoaded());
    ASSERT_EQ(server.requests().size(), 1);
    const ServedRequest& r = server.requests()[0];
    EXPECT_EQ(r.target, "/api/v2/bootstrap");
    EXPECT_EQ(r.header("X-Airport-ID"), "AIRPORT_7B3D90A4E615");
    EXPECT_EQ(r.header("X-Device-ID"), "device-123");
    EXPECT_EQ(r.header("X-Client-Version"), "1.3.13");

    const auto cached = runTask(fx.storage().readJson("airport_config"));
    ASSERT_TRUE(cached);
    // Storage receives the config in the writer's form, so the id sits under airport_id there,
    // while the in-memory cache keeps the reply's own service_id key.
    EXPECT_EQ(*cached, config.toJson());
    EXPECT_TRUE(fx.read("airport_config_timestamp").has_value());
    ASSERT_TRUE(fx.cache().airportConfig());
    EXPECT_EQ((*fx.cache().airportConfig())["service_id"], "AIRPORT_7B3D90A4E615");  // the raw object
}

TEST_F(AirportServiceTest, BootstrapFailuresCarryTheirTexts)
{
    struct Case {
        int status;
        QByteArray body;
        QString text;
    };
    // The status is judged before the body, so 500 with a valid object still reports HTTP 500.
    // Codes 4001 and 4002 have fixed texts without the "Exception: " prefix, other codes show the
    // server's message, and a null message becomes "Unknown error".
    const QList<Case> cases{
        {500, "{}", "Exception: HTTP 500"},
        {200, "not json", "Exception: Invalid JSON response: "},
        {200, "[1]", "Exception: Invalid response format: expected JSON object"},
        {200, R"({"code":0,"data":[]})", "Exception: Invalid config data format"},
        {200, R"({"code":4001})", QString::fromUtf8("无效的机场编号")},
        {200, R"({"code":4002})", QString::fromUtf8("机场服务已暂停")},
        {200, R"({"code":5000,"message":"maintenance"})", "Exception: maintenance"},
        {200, R"({"code":5000,"message":null})", "Exception: Unknown error"},
        {200, R"({"code":0,"data":{"features":{"max_devices":"3"}}})", "FormatException"},
    };
    for (const Case& c : cases) {
        answer(c.status, c.body);
        // Only the beginning is compared, which leaves room for parser details after the prefix.
        EXPECT_TRUE(failureOf(service.fetchConfig()).startsWith(c.text)) << c.body.toStdString();
    }
    // The texts alone do not show the exception type, so the two airport codes are also checked by
    // class.
    answer(200, R"({"code":4001})");
    EXPECT_THROW(runTask(service.fetchConfig()), InvalidAirportException);
    answer(200, R"({"code":4002})");
    EXPECT_THROW(runTask(service.fetchConfig()), AirportSuspendedException);
    // After all these failures storage must still hold no config, or a later init would start from
    // a bad one.
    EXPECT_FALSE(runTask(fx.storage().readJson("airport_config")));
}

TEST_F(AirportServiceTest, UsableCachedConfigOfThisAirportIsAppliedWithoutABootstrap)
{
    storeCachedConfig(configObject("AIRPORT_7B3D90A4E615", "panel.example", {"api.example"}));
    int changes = 0;
    QObject::connect(&service, &AirportService::configChanges, [&changes] { ++changes; });
    // The stored id matches and the invite domain is usable, so init applies the config and
    // returns without a request.
    const AirportInitResult result = runTask(service.init());

    EXPECT_FALSE(result.error);
    EXPECT_TRUE(service.isLoaded());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(initialized, QList<QStringList>{QStringList{"api.example"}});
    // Gives a background refresh time to reach the server before the request count is read.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(server.requests().size(), 0);  // fresh in memory: no refresh either
    EXPECT_TRUE(fx.cache().airportConfig());
}

TEST_F(AirportServiceTest, UnusableCachedConfigIsIgnoredAndKept)
{
    // The id matches but the "edge-api" host fails the cached-domain rule. This leads to one
    // bootstrap, while the session token and keys stay, because only a different airport id causes
    // a wipe.
    storeCachedConfig(configObject("AIRPORT_7B3D90A4E615", "edge-api.example"));
    fx.write("auth_v2_session_token", "token");
    answerConfig(configObject("AIRPORT_7B3D90A4E615", "panel.example"));
    const AirportInitResult result = runTask(service.init());

    EXPECT_FALSE(result.error);
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(keyInvalidations, 0);
    EXPECT_EQ(fx.read("auth_v2_session_token"), "token");
    EXPECT_EQ(service.current()->inviteDomain, "panel.example");
}

TEST_F(AirportServiceTest, CachedConfigOfAnotherAirportClearsAirportBoundSecretsFirst)
{
    // The invite domain is usable here, so the foreign id alone triggers the clearing.
    storeCachedConfig(configObject("AIRPORT_OTHER"));
    for (const char* key : {"security_master_key", "security_key_id", "security_key_timestamp", "security_key_info", "auth_api_token",
                            "auth_api_auth_data", "auth_panel_cookie", "auth_v2_session_token", "airport_config_timestamp"})
        fx.write(key, "x");
    fx.write("device_id", "kept");
    // The bootstrap has to fail: a successful one would write airport_config and its timestamp
    // again and hide whether they had been removed.
    answer(200, R"({"code":4002})");

    const AirportInitResult result = runTask(service.init());
    EXPECT_EQ(result.error, AirportConfigError::fetchFailed);
    EXPECT_EQ(keyInvalidations, 1);
    for (const char* key : {"airport_config", "security_master_key", "security_key_id", "security_key_timestamp", "security_key_info",
                            "auth_api_token", "auth_api_auth_data", "auth_panel_cookie", "auth_v2_session_token", "airport_config_timestamp"})
        EXPECT_FALSE(fx.read(key)) << key;
    // The device id does not belong to an airport and survives the wipe.
    EXPECT_EQ(fx.read("device_id"), "kept");
    EXPECT_FALSE(fx.cache().airportConfig());
    EXPECT_EQ(fx.logged("Airport ID mismatch: cached=AIRPORT_OTHER, current=AIRPORT_7B3D90A4E615. Clearing cache."), 1);
    EXPECT_EQ(fx.logged(QString::fromUtf8("fetchConfig error: 机场服务已暂停")), 1);
    EXPECT_FALSE(service.isLoaded());
}

TEST_F(AirportServiceTest, ServiceConfigOfAnotherAirportIsNeitherCachedNorApplied)
{
    int changes = 0;
    QObject::connect(&service, &AirportService::configChanges, [&changes] { ++changes; });
    runTask(service.applyServiceConfig(configObject("AIRPORT_OTHER")));
    // An empty id is no match for the current airport either, so this config is dropped like the
    // one before it.
    runTask(service.applyServiceConfig(configObject("")));
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(runTask(fx.storage().readJson("airport_config")));
    EXPECT_FALSE(fx.cache().airportConfig());
    EXPECT_EQ(fx.logged("Ignoring service_config for another airport: AIRPORT_OTHER"), 1);

    // So the next start finds nothing to wipe.
    fx.write("auth_v2_session_token", "token");
    answerConfig(configObject("AIRPORT_7B3D90A4E615"));
    runTask(service.init());
    EXPECT_EQ(fx.read("auth_v2_session_token"), "token");
    EXPECT_EQ(keyInvalidations, 0);

    runTask(service.applyServiceConfig(configObject("AIRPORT_7B3D90A4E615", "panel2.example", {"api2.example"})));
    // One change comes from the config init fetched and applied, the other from the service
    // config; the two ignored ones added none.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(service.current()->inviteDomain, "panel2.example");
    EXPECT_EQ((*runTask(fx.storage().readJson("airport_config")))["invite_domain"], "panel2.example");
    // A service config goes through the same handler as init, not through the one that
    // refreshConfig uses.
    EXPECT_EQ(initialized.last(), QStringList{"api2.example"});
    // This object has no airport id, so it would be silently ignored if the id were checked first.
    // The exception shows that parsing comes before that check.
    EXPECT_THROW(runTask(service.applyServiceConfig(Json{{"dns_list", {1}}})), FormatError);
}

TEST_F(AirportServiceTest, InitStopsWaitingAtItsLimitButTheBootstrapStillCaches)
{
    // The server accepts the request and holds the peer, so init can only end through its 150 ms
    // limit. The request itself is not cancelled, which is what lets the later reply be cached.
    silent = true;
    service.setInitFetchLimitMs(150);
    const AirportInitResult result = runTask(service.init());
    EXPECT_EQ(result.error, AirportConfigError::fetchFailed);
    EXPECT_EQ(fx.logged("fetchConfig error: Exception: bootstrap did not answer within 150 ms"), 1);
    EXPECT_FALSE(service.isLoaded());

    // The late answer is still cached, and nothing applies it.
    ASSERT_TRUE(waitUntil([&] { return held != nullptr; }));
    int changes = 0;
    QObject::connect(&service, &AirportService::configChanges, [&changes] { ++changes; });
    held->send(TestHttpServer::reply(200, json::toBytes(Json{{"code", 0}, {"data", configObject("AIRPORT_7B3D90A4E615")}})));
    EXPECT_TRUE(waitUntil([&] { return fx.cache().airportConfig().has_value(); }));
    // The in-memory cache and the stored timestamp are waited for separately, since one being
    // filled does not show that the other is written.
    EXPECT_TRUE(waitUntil([&] { return fx.read("airport_config_timestamp").has_value(); }));
    EXPECT_FALSE(service.isLoaded());
    EXPECT_EQ(changes, 0);
}

TEST_F(AirportServiceTest, ReloadForgetsTheConfigurationEvenWhenTheFetchFails)
{
    // A fetched config is applied even with an "edge-api" host, because the host rule covers
    // cached configs only. The copy left in storage is then unusable, so reload has to ask the
    // server and meets the 503.
    answerConfig(configObject("AIRPORT_7B3D90A4E615", "edge-api.example"));
    runTask(service.init());
    ASSERT_TRUE(service.isLoaded());
    answer(503, "");
    int changes = 0;
    QObject::connect(&service, &AirportService::configChanges, [&changes] { ++changes; });
    runTask(service.reload());
    EXPECT_FALSE(service.isLoaded());
    EXPECT_FALSE(service.current());
    // Dropping the configuration emits no configChanges; code that depends on it has to look at
    // isLoaded or current.
    EXPECT_EQ(changes, 0);
}

TEST_F(AirportServiceTest, RefreshAppliesAndUpdatesDomainsOrChangesNothing)
{
    answerConfig(configObject("AIRPORT_7B3D90A4E615", "panel.example", {"api.example"}));
    // A refresh reports its domains to the update handler, not to the initialize handler that init
    // uses.
    runTask(service.refreshConfig());
    EXPECT_TRUE(service.isLoaded());
    EXPECT_EQ(updated, QList<QStringList>{QStringList{"api.example"}});
    answer(500, "");
    runTask(service.refreshConfig());
    // Unlike reload, a failed refresh keeps the configuration that was already applied.
    EXPECT_TRUE(service.isLoaded());
    EXPECT_EQ(fx.logged("Refresh failed: Exception: HTTP 500"), 1);
    EXPECT_EQ(service.currentDnsList(), QStringList());
}
