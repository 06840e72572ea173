/*
 * Tests how routing rule sets are fetched, verified, cached on disk and cleared. The unit fixture
 * scripts the blob download and mostly hands manifests straight to resolveManifest; the panel
 * fixture runs whole refreshes against the local peer; the plain tests call httpDownload against
 * small local servers. Saves and migrations can outlive the call that started them, so tests
 * settle a service before they rely on its files. A second service over the same installation acts
 * as a restart: it knows only what reached the disk.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "common/SecondsSinceEpoch.h"
#include "PanelPeer.h"
#include "backend/http/RhttpClient.h"
#include "foundation/AppPaths.h"
#include "foundation/AtomicFile.h"
#include "foundation/CancelledError.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/GlobalErrorHandlers.h"
#include "foundation/ServiceSlot.h"
#include "subscription/RoutingRulesService.h"

namespace {

// The default airport differs from the AIRPORT_A the fixture asks for, so a test can tell whether
// the id in a result came from the blob or from the caller.
RoutingRules blobRules(const QString& airport = "AIRPORT_BLOB")
{
    return RoutingRules("blob-7", airport, atSeconds(1'700'000'000), {"blob.example"}, {"10.0.0.0/8"}, {"ads.example"},
                        {"proxied.example"});
}

// Lower-case hex, 64 characters, the form in which the tests put digests into manifests and
// headers.
QString sha(const QByteArray& bytes) { return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()); }

// The version differs from the blob's "blob-7", so the version of a result shows which of the two
// sources was used.
Json inlineLists()
{
    return Json{{"version", "inline-3"},
                {"direct_domains", Json::array({"inline.example"})},
                {"direct_ips", Json::array()},
                {"block_domains", Json::array()},
                {"proxy_domains", Json::array({"p.example"})}};
}

// The service over a fresh installation, with the blob download replaced by a script.
class RoutingRulesUnitTest : public ::testing::Test {
protected:
    // These two origins and this token are what the tests below measure manifest URLs and bearers
    // against.
    RoutingRulesUnitTest()
    {
        fx.setPrimary("https://panel.test:8443", "https://backup.test");
        runTask(config.saveV2SessionToken(QStringLiteral("st_secret")));
    }
    ~RoutingRulesUnitTest() override
    {
        // The members declared after the service are destroyed before it, and download() uses
        // them. Background work therefore has to end here, while the whole fixture still exists.
        runTask(service.settle());
        ApiConfig::resetSharedState();
    }

    // Stands in for the network. The request is recorded before anything can throw, so a failed
    // attempt still counts in `requested`.
    QCoro::Task<RoutingRulesDownload> download(QString url, std::optional<QString> bearer)
    {
        requested << url;
        bearers << bearer;
        if (throwText)
            throw GeneralError(*throwText);
        if (overTheNetwork) {
            QCoro::Task<RoutingRulesDownload> real = RoutingRulesService::httpDownload(url, bearer);
            RoutingRulesDownload got = co_await std::move(real);
            co_return got;
        }
        RoutingRulesDownload copy = next;  // a plain co_return of the member would move from it
        co_return copy;
    }

    // `https` is only the flag the service will see; it does not depend on the URL in the
    // manifest. An empty `header` means the response carried no digest.
    RoutingRulesDownload blob(bool https, std::optional<QString> header)
    {
        RoutingRulesDownload d;
        d.body = blobRules().toBinary();
        d.headerDigest = std::move(header);
        d.overHttps = https;
        return d;
    }

    // Resolves one manifest without a refresh around it. An empty result means that neither the
    // blob nor inline lists gave a set.
    std::optional<RoutingRules> resolve(const Json& reply) { return runTask(service.resolveManifest(reply, "AIRPORT_A")); }

    ProviderFixture fx;
    QTemporaryDir plainDir;
    PreferencesStore plainPrefs{plainDir.filePath("plain.json")};
    ApiConfig config{&fx.storage(), &plainPrefs};
    RhttpClient http;
    AirportService airport{&fx.storage(), &fx.cache(), &http};
    // Read through the callback below, so a test can switch the airport under a living service by
    // assigning here.
    std::optional<QString> airportId = QStringLiteral("AIRPORT_A");
    // The first service is null because these tests pass manifests in themselves and need no panel
    // API.
    RoutingRulesService service{
        RoutingRulesService::Services{nullptr, &config, &airport, [this] { return airportId; }},
        [this](QString url, std::optional<QString> bearer) { return download(std::move(url), std::move(bearer)); }};

    RoutingRulesDownload next;
    std::optional<QString> throwText;
    bool overTheNetwork = false;  // the real download instead of `next`
    QStringList requested;
    QList<std::optional<QString>> bearers;
};

}  // namespace

// A digest in the manifest is binding: if the body or the header disagrees with it, the result is
// empty even when inline lists are there. Without one, a wrong header digest only discards the
// blob, and the inline lists may stand in. With no digest at all, HTTPS is enough to accept the
// blob and plain HTTP is not.
TEST_F(RoutingRulesUnitTest, ABlobIsAcceptedOnlyWhenADigestItCameWithMatchesOrItCameOverHttps)
{
    const QByteArray body = blobRules().toBinary();
    const QString good = sha(body);
    // Has the length and alphabet of a real SHA-256 digest, so it fails by its value and not by
    // its shape.
    const QString bad = QString(64, 'a');
    struct Case {
        const char* name;
        std::optional<QString> manifestSha;
        std::optional<QString> header;
        bool https;
        bool inlineLists;
        const char* expectedVersion;  // nullptr: none
    };
    // In the second row the manifest digest is in upper case while the header ends up in lower
    // case. Both must match, so letter case does not count in the comparison.
    const Case cases[] = {
        {"manifest digest matches", good, std::nullopt, false, false, "blob-7"},
        {"manifest digest in upper case, header upper case", good.toUpper(), good.toUpper().toLower(), false, false, "blob-7"},
        {"manifest digest wrong", bad, std::nullopt, true, true, nullptr},
        {"header differs from manifest", good, bad, true, true, nullptr},
        {"no manifest digest, header matches, plain http", std::nullopt, good, false, false, "blob-7"},
        {"no manifest digest, header wrong, inline lists", std::nullopt, bad, true, true, "inline-3"},
        {"no manifest digest, header wrong, no lists", std::nullopt, bad, true, false, nullptr},
        {"no digest at all, over https", std::nullopt, std::nullopt, true, false, "blob-7"},
        {"no digest at all, plain http, inline lists", std::nullopt, std::nullopt, false, true, "inline-3"},
        {"no digest at all, plain http, no lists", std::nullopt, std::nullopt, false, false, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = c.inlineLists ? inlineLists() : Json::object();
        reply["format"] = "rlrb-v1";
        // A fresh URL per case, so no case meets the failure memory of an earlier one.
        reply["url"] = QStringLiteral("https://panel.test:8443/rules/%1.bin").arg(++n).toStdString();
        if (c.manifestSha)
            reply["sha256"] = c.manifestSha->toStdString();
        // The bytes are the same in every case; only what is claimed about them and how they
        // arrived changes.
        next = blob(c.https, c.header);
        const std::optional<RoutingRules> got = resolve(reply);
        if (!c.expectedVersion) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->version(), c.expectedVersion);
        // The blob itself says AIRPORT_BLOB, so the id must be replaced by that of the airport the
        // manifest was resolved for.
        EXPECT_EQ(got->airportId(), "AIRPORT_A");
    }
}

// An origin is scheme, host and port together. Host case and a written default port make no
// difference, so backup.test and backup.test:443 are one origin, while panel.test without its 8443
// is another. A backend name used as a prefix of a longer host or inside a query does not count.
TEST_F(RoutingRulesUnitTest, TheSessionTokenGoesOnlyToHttpsUrlsOnTheBackendsOwnOrigins)
{
    const struct {
        const char* url;
        bool bearer;
    } cases[] = {
        {"https://panel.test:8443/rules/a.bin", true},
        {"https://PANEL.test:8443/other/path", true},
        {"https://backup.test/rules/a.bin", true},
        {"https://backup.test:443/rules/a.bin", true},
        {"https://panel.test/rules/a.bin", false},
        {"https://cdn.example/rules/a.bin", false},
        {"https://panel.test.evil.example:8443/rules/a.bin", false},
        {"https://evil.example/?u=https://panel.test:8443", false},
    };
    // Marked as HTTPS and without a digest, so each blob is accepted and the cases differ only in
    // the bearer.
    next = blob(true, std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        bearers.clear();
        Json reply = Json{{"format", "rlrb-v1"}, {"url", c.url}};
        resolve(reply);
        // A foreign origin is still asked for its blob; only the token is withheld.
        ASSERT_EQ(bearers.size(), 1);
        EXPECT_EQ(bearers.first().has_value(), c.bearer);
        if (c.bearer)
            EXPECT_EQ(*bearers.first(), "st_secret");
    }
}

// HTTPS URLs may name any host, but plain HTTP is allowed only on an origin of the backend. With
// the primary on port 8080, the same host on 9090 is refused.
TEST_F(RoutingRulesUnitTest, AManifestUrlOutsideHttpsAndTheBackendsOriginsIsNeverOpened)
{
    // Replaces the fixture's HTTPS primary, because the plain HTTP exception needs a backend that
    // is itself on plain HTTP.
    fx.setPrimary("http://plain-panel.test:8080", "https://backup.test");
    const QString local = QDir::temp().filePath("vabrix-rules-probe.bin");
    {
        QFile probe(local);
        ASSERT_TRUE(probe.open(QIODevice::WriteOnly));
        // The file exists and holds a valid blob, so a file URL cannot be turned down merely
        // because nothing is there.
        probe.write(blobRules().toBinary());
    }
    const struct {
        QString url;
        bool fetched;
    } cases[] = {
        {QUrl::fromLocalFile(local).toString(), false},
        {"FILE://" + local, false},
        {"ftp://cdn.example/rules.bin", false},
        {"qrc:/rules.bin", false},
        {"data:application/octet-stream;base64,AAAA", false},
        {"http://cdn.example/rules.bin", false},
        {"http://plain-panel.test:9090/rules.bin", false},
        {"https:///rules.bin", false},
        {"http://plain-panel.test:8080/rules.bin", true},
        {"https://cdn.example/rules.bin", true},
    };
    next = blob(true, std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        requested.clear();
        Json reply = inlineLists();
        reply["format"] = "rlrb-v1";
        reply["url"] = c.url.toStdString();
        const std::optional<RoutingRules> got = resolve(reply);
        ASSERT_TRUE(got);
        // Counts requests, because the version alone would not show a URL that was opened and then
        // rejected.
        EXPECT_EQ(requested.size(), c.fetched ? 1 : 0);
        // A refused URL falls back to the lists the manifest carries inline.
        EXPECT_EQ(got->version(), c.fetched ? "blob-7" : "inline-3");
    }
    QFile::remove(local);
}

// The failure is remembered for the pair of URL and digest, so a manifest that names another
// digest for the same URL is tried at once.
TEST_F(RoutingRulesUnitTest, AnIntegrityFailureBlocksTheSameUrlAndDigestForAMinute)
{
    FakeClock clock;
    const Json reply = Json{{"format", "rlrb-v1"}, {"url", "https://panel.test:8443/r.bin"}, {"sha256", QString(64, 'b').toStdString()}};
    next = blob(true, std::nullopt);
    EXPECT_FALSE(resolve(reply));
    // The second call is answered from the failure memory: still one request and one mismatch in
    // the log.
    EXPECT_FALSE(resolve(reply));
    EXPECT_EQ(requested.size(), 1);
    EXPECT_EQ(fx.logged("rlrb-v1 short-circuit: same (url,sha) failed within 1m"), 1);
    EXPECT_EQ(fx.logged("rlrb-v1 sha256 mismatch: expected=" + QString(64, 'b')), 1);

    // One millisecond past the minute. The fake clock makes the entry expire without a real wait.
    clock.advanceMs(60'001);
    EXPECT_FALSE(resolve(reply));
    EXPECT_EQ(requested.size(), 2);

    // A verified download of that URL forgets the failure.
    Json fixed = reply;
    // The corrected manifest makes the third request although the old pair failed a moment ago.
    // Its success clears that entry, so the old manifest makes a fourth request; had the entry
    // stayed, the count would stop at three.
    fixed["sha256"] = sha(next.body).toStdString();
    ASSERT_TRUE(resolve(fixed));
    EXPECT_TRUE(resolve(reply) == std::nullopt);
    EXPECT_EQ(requested.size(), 4);
}

TEST_F(RoutingRulesUnitTest, ManifestShapesAndDownloadFailures)
{
    // Letter case of the format matters: anything but "rlrb-v1" is the inline form.
    Json upper = inlineLists();
    upper["format"] = "RLRB-V1";
    upper["url"] = "https://panel.test:8443/r.bin";
    ASSERT_TRUE(resolve(upper));
    EXPECT_EQ(resolve(upper)->version(), "inline-3");
    EXPECT_TRUE(requested.isEmpty());

    // With neither a URL nor inline lists nothing is left to fall back on, so the result is empty.
    EXPECT_FALSE(resolve(Json{{"format", "rlrb-v1"}, {"url", ""}}));
    EXPECT_EQ(fx.logged("rlrb-v1 manifest missing url; falling back"), 1);

    // A 304 is treated as a failed fetch: resolveManifest uses the inline lists if the manifest
    // has them and otherwise returns nothing.
    throwText = QStringLiteral("304 not modified — caller should reuse cache");
    Json withLists = inlineLists();
    withLists["format"] = "rlrb-v1";
    withLists["url"] = "https://panel.test:8443/r.bin";
    ASSERT_TRUE(resolve(withLists));
    EXPECT_EQ(resolve(withLists)->version(), "inline-3");
    EXPECT_FALSE(resolve(Json{{"format", "rlrb-v1"}, {"url", "https://panel.test:8443/r.bin"}}));
    // Three resolves ran into the failure, so the test asks for at least one log line and not for
    // an exact number.
    EXPECT_GE(fx.logged("rlrb-v1 binary fetch failed: Exception: 304 not modified"), 1);

    // A blob that does not decode is no set.
    throwText.reset();
    // The data stops after five bytes. Marking it as HTTPS lets it past the digest rule, so it is
    // the decoder that refuses it.
    next.body = "RLRB\x02";
    next.overHttps = true;
    EXPECT_FALSE(resolve(Json{{"format", "rlrb-v1"}, {"url", "https://panel.test:8443/r2.bin"}}));
    EXPECT_EQ(fx.logged("rlrb-v1 decode failed; server blob invalid"), 1);
}

TEST_F(RoutingRulesUnitTest, SavedSetsLoadBackAndTheLegacyFileIsMigratedOnce)
{
    const RoutingRules rules = blobRules("AIRPORT_A");
    runTask(service.save(rules));
    ASSERT_TRUE(QFile::exists(RoutingRulesService::binaryCachePath()));
    QDir support(AppPaths::supportDir());
    // A finished save leaves no temporary file beside the cache.
    EXPECT_TRUE(support.entryList({"routing_rules.bin.tmp.*"}).isEmpty());

    // Has no panel API, so what it returns can only come from the cache file.
    RoutingRulesService fresh{RoutingRulesService::Services{nullptr, &config, &airport, [this] { return airportId; }}};
    runTask(fresh.ensureLoaded());
    ASSERT_TRUE(fresh.currentForAirport());
    EXPECT_EQ(*fresh.currentForAirport(), rules);

    // A set of another airport is not current for this one.
    airportId = QStringLiteral("AIRPORT_B");
    // The airport is compared at the time of the call: the set stays loaded and is current again
    // once the id is switched back.
    EXPECT_FALSE(fresh.currentForAirport());
    airportId = QStringLiteral("AIRPORT_A");

    // Legacy JSON only: loads, gets written as the binary cache, and the legacy file goes.
    QFile::remove(RoutingRulesService::binaryCachePath());
    {
        QFile legacy(RoutingRulesService::legacyCachePath());
        ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
        legacy.write(json::toBytes(rules.toJson()));
    }
    RoutingRulesService migrating{RoutingRulesService::Services{nullptr, &config, &airport, [this] { return airportId; }}};
    runTask(migrating.ensureLoaded());
    ASSERT_TRUE(migrating.current());
    EXPECT_EQ(migrating.current()->directDomains(), rules.directDomains());
    // The set is usable before the migration has finished, so the files are checked only after
    // settling.
    runTask(migrating.settle());
    EXPECT_TRUE(QFile::exists(RoutingRulesService::binaryCachePath()));
    EXPECT_FALSE(QFile::exists(RoutingRulesService::legacyCachePath()));
}

TEST_F(RoutingRulesUnitTest, TheLeftoverOfAKilledCacheSaveGoesAtTheFirstLoadAndARunningOneStays)
{
    const RoutingRules rules = blobRules("AIRPORT_A");
    runTask(service.save(rules));
    const QString target = RoutingRulesService::binaryCachePath();
    // The suffix is a time in microseconds, written in hex. Taking off 120,000,000 makes this name
    // two minutes old, while the other one is made for this moment.
    const QString killed = target + ".tmp." + QString::number(quint64(Clock::nowUs()) - 120'000'000, 16);
    const QString running = AtomicFile::tempNameFor(target);
    // Both files are written now with the same content, so only their names can tell the load
    // which one is a leftover.
    for (const QString& name : {killed, running}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    }
    RoutingRulesService fresh{RoutingRulesService::Services{nullptr, &config, &airport, [this] { return airportId; }}};
    runTask(fresh.ensureLoaded());
    ASSERT_TRUE(fresh.currentForAirport());
    EXPECT_FALSE(QFile::exists(killed));
    EXPECT_TRUE(QFile::exists(running));
}

// An empty cache file and a corrupt one are handled differently: the empty one ends the load with
// nothing even though a good legacy file lies beside it, while the corrupt one is removed and the
// legacy file is read.
TEST_F(RoutingRulesUnitTest, AnEmptyBinaryCacheLoadsNothingAndACorruptOneIsDeleted)
{
    {
        // The block closes both files before the load, so the legacy text is flushed and the
        // result cannot be blamed on a half-written file.
        QFile legacy(RoutingRulesService::legacyCachePath());
        ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
        legacy.write(json::toBytes(blobRules("AIRPORT_A").toJson()));
        QFile bin(RoutingRulesService::binaryCachePath());
        ASSERT_TRUE(bin.open(QIODevice::WriteOnly));
    }
    EXPECT_FALSE(runTask(service.loadFromDisk()));

    {
        QFile bin(RoutingRulesService::binaryCachePath());
        ASSERT_TRUE(bin.open(QIODevice::WriteOnly));
        bin.write("XXXX-not-a-cache");
    }
    // Two first callers share one read: the corrupt file is met (and logged) once.
    RoutingRulesService fresh{RoutingRulesService::Services{nullptr, &config, &airport, [this] { return airportId; }}};
    // A QCoro task runs from the call up to its first suspension, so the second load is started
    // before the first is awaited. Awaiting them one by one would not test the sharing.
    auto both = [](RoutingRulesService* s) -> QCoro::Task<void> {
        QCoro::Task<void> a = s->ensureLoaded();
        QCoro::Task<void> b = s->ensureLoaded();
        co_await std::move(a);
        co_await std::move(b);
    };
    runTask(both(&fresh));
    // The letter X is byte 0x58, so the four at the start of the file appear as 58585858.
    EXPECT_EQ(fx.logged("binary cache load failed: RoutingRulesBinaryDecodeException: bad magic 58585858"), 1);
    // The legacy file behind it still loads.
    ASSERT_TRUE(fresh.current());
    EXPECT_EQ(fresh.current()->version(), "blob-7");
    runTask(fresh.settle());
    // The corrupt file is gone. The legacy set's migration runs in the background and may already have
    // written a good binary cache in its place, so the file is checked for what it holds, not for being there.
    QFile after(RoutingRulesService::binaryCachePath());
    if (after.open(QIODevice::ReadOnly))
        EXPECT_FALSE(after.readAll().startsWith("XXXX")) << "the corrupt cache is still there";
}

// Global mode does not even read the disk, as isLoaded() shows. Without a session token a refresh
// returns the set it can load from the cache instead of nothing.
TEST_F(RoutingRulesUnitTest, GlobalModeAsksNothingAndNoTokenSendsNoRequest)
{
    EXPECT_FALSE(runTask(service.rulesForRouteMode(RouteMode::global)));
    EXPECT_FALSE(service.isLoaded());

    runTask(config.saveV2SessionToken(std::nullopt));
    runTask(service.save(blobRules("AIRPORT_A")));
    RoutingRulesService fresh{RoutingRulesService::Services{nullptr, &config, &airport, [this] { return airportId; }}};
    const std::optional<RoutingRules> kept = runTask(fresh.refresh());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->version(), "blob-7");
    EXPECT_TRUE(requested.isEmpty());
}

// ---- against the local panel peer ---------------------------------------------------------------------

namespace {

// The service is declared after the stack it points into and so is destroyed first; TearDown()
// settles it before either goes. A fatal failure in SetUp() keeps the test body from running.
class RoutingRulesPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stack.peer().isRunning()) << "the local panel did not start";
        stack.signIn();
    }
    void TearDown() override { runTask(service.settle()); }

    PanelStack stack;
    RoutingRulesService service{RoutingRulesService::Services{&stack.api, &stack.config, &stack.airport}};
};

}  // namespace

TEST_F(RoutingRulesPanelTest, ManifestBlobDigestDecodeAndCacheFile)
{
    // The peer process is shared by all tests, so the count is taken against a starting value.
    const int before = stack.peer().counter("rules_blob");
    const std::optional<RoutingRules> rules = runTask(service.refresh());
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->version(), "2026.12.1");
    EXPECT_EQ(rules->directDomains(), (QStringList{"localhost", "lan.example"}));
    EXPECT_EQ(rules->proxyDomains(), (QStringList{"proxied.example"}));
    EXPECT_EQ(rules->airportId(), "AIRPORT_7B3D90A4E615");
    EXPECT_EQ(stack.peer().counter("rules_blob"), before + 1);
    const std::optional<QString> token = runTask(stack.config.getV2SessionToken());
    // The manifest's URL is on the backend's own origin here, so the blob request carries the
    // stored session token.
    EXPECT_EQ(stack.peer().state()["last_rules_auth"], ("Bearer " + *token).toStdString());
    EXPECT_TRUE(QFile::exists(RoutingRulesService::binaryCachePath()));

    // Reads the set back from disk, which shows that the refresh saved it for the same airport.
    RoutingRulesService fresh{RoutingRulesService::Services{&stack.api, &stack.config, &stack.airport}};
    runTask(fresh.ensureLoaded());
    ASSERT_TRUE(fresh.currentForAirport());
    EXPECT_EQ(fresh.currentForAirport()->directIps(), rules->directIps());
}

// Settings given to the peer stay until they are changed, so each step builds on the one before:
// the new version from the second step is still served in the third.
TEST_F(RoutingRulesPanelTest, ABadDigestKeepsTheOldRulesAndA304FallsBackToTheInlineLists)
{
    ASSERT_TRUE(runTask(service.refresh()));
    const RoutingRules old = *service.current();

    // The digest is well formed but wrong. The refresh returns the old set and does not take the
    // newer lists from a manifest whose digest failed.
    stack.peer().control(Json{{"rules_sha256", QString(64, 'c').toStdString()}, {"rules_version", "2026.12.2"}});
    const std::optional<RoutingRules> kept = runTask(service.refresh());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->version(), old.version());
    EXPECT_EQ(stack.fx.logged("rlrb-v1 manifest/header sha mismatch"), 1);

    // Null takes the false digest back. The blob now answers 304, so the inline lists supply
    // version 2026.12.2.
    stack.peer().control(Json{{"rules_sha256", nullptr}, {"status", Json{{"rules_blob", 304}}}});
    const std::optional<RoutingRules> inlined = runTask(service.refresh());
    ASSERT_TRUE(inlined);
    EXPECT_EQ(inlined->version(), "2026.12.2");
    EXPECT_GE(stack.fx.logged("304 not modified — caller should reuse cache"), 1);

    // The 304 is still in force and the inline lists are now gone too, so no source is left. The
    // refresh keeps 2026.12.2 and does not report 2026.12.3.
    stack.peer().control(Json{{"rules_no_inline", true}, {"rules_version", "2026.12.3"}});
    const std::optional<RoutingRules> same = runTask(service.refresh());
    ASSERT_TRUE(same);
    EXPECT_EQ(same->version(), "2026.12.2");
}

TEST_F(RoutingRulesPanelTest, AForeignHostGetsNoTokenAndARuleModeConnectGetsTheSetOfTheLastRefresh)
{
    // "localhost" is another origin than the backend's 127.0.0.1, though the same peer answers it.
    const QString foreign = QStringLiteral("https://localhost:%1/rules/rlrb-v1.bin").arg(QUrl(stack.peer().url()).port());
    stack.peer().control(Json{{"rules_url", foreign.toStdString()}, {"rules_no_inline", true}});

    // A connect in rule mode does not wait for the network: it gets the set already held, here
    // none, while a refresh runs in the background. Settling waits for that refresh.
    EXPECT_FALSE(runTask(service.rulesForRouteMode(RouteMode::rule)));
    runTask(service.settle());
    EXPECT_EQ(stack.peer().state()["last_rules_auth"], "");
    EXPECT_FALSE(service.current());

    stack.peer().control(Json{{"rules_url", nullptr}, {"rules_no_inline", nullptr}});
    // Still empty although the peer now serves a good set, because this call only starts the
    // refresh that fetches it. The next connect after settling gets that set.
    EXPECT_FALSE(runTask(service.rulesForRouteMode(RouteMode::rule)));
    runTask(service.settle());
    const std::optional<RoutingRules> next = runTask(service.rulesForRouteMode(RouteMode::rule));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->version(), "2026.12.1");
}

TEST_F(RoutingRulesUnitTest, ClearingTheCacheForgetsTheSetTheFailureMemoryAndBothFiles)
{
    runTask(service.save(blobRules("AIRPORT_A")));
    {
        // Written after the save, so both cache forms exist when the cache is cleared.
        QFile legacy(RoutingRulesService::legacyCachePath());
        ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
        legacy.write(json::toBytes(blobRules("AIRPORT_A").toJson()));
    }
    runTask(service.ensureLoaded());
    ASSERT_TRUE(service.currentForAirport());

    runTask(service.clearCache());
    EXPECT_FALSE(service.current());
    // Being unloaded again matters: the next ensureLoaded() really looks at the disk, so the empty
    // result below proves that the files are gone and not just the copy in memory.
    EXPECT_FALSE(service.isLoaded());
    EXPECT_FALSE(QFile::exists(RoutingRulesService::binaryCachePath()));
    EXPECT_FALSE(QFile::exists(RoutingRulesService::legacyCachePath()));

    // Nothing comes back from disk, in this service or a fresh one.
    runTask(service.ensureLoaded());
    EXPECT_FALSE(service.current());
    RoutingRulesService fresh{RoutingRulesService::Services{nullptr, &config, &airport, [this] { return airportId; }}};
    runTask(fresh.ensureLoaded());
    EXPECT_FALSE(fresh.current());
}

TEST_F(RoutingRulesPanelTest, ARefreshStillRunningWhenTheCacheIsClearedStoresNothing)
{
    ASSERT_TRUE(runTask(service.refresh()));
    ASSERT_TRUE(QFile::exists(RoutingRulesService::binaryCachePath()));

    QCoro::Task<std::optional<RoutingRules>> running = service.refresh();  // suspended at its first request
    // The clear comes between the request and its reply. If the refresh stored its result
    // afterwards, the set just cleared would be back in memory and on disk, so it has to return
    // nothing.
    runTask(service.clearCache());
    EXPECT_FALSE(runTask(std::move(running)));
    runTask(service.settle());
    EXPECT_FALSE(service.current());
    EXPECT_FALSE(QFile::exists(RoutingRulesService::binaryCachePath()));

    // The next refresh works as before.
    ASSERT_TRUE(runTask(service.refresh()));
    EXPECT_TRUE(QFile::exists(RoutingRulesService::binaryCachePath()));
}

TEST(RoutingRulesDownload, TheQuitCancelsADownloadInFlightAndRefusesTheNextOne)
{
    // Accepts and never answers: without the cancellation the download would wait out its whole limit.
    SilentServer silent;
    ASSERT_TRUE(silent.listening());
    // cancelAll() leaves the shared client refusing further requests, as the end of this test
    // shows. It gets a new instance here and is dropped again at the end, so other tests meet a
    // working one.
    ServiceSlot<RhttpClient>::reset();
    const QString url = QStringLiteral("http://127.0.0.1:%1/rules/rlrb-v1.bin").arg(silent.port());
    std::exception_ptr error;
    bool ended = false;
    // The URL is a parameter and not a capture because the lambda object is gone after this
    // statement, while parameters live on in the coroutine. `error` and `ended` are passed by
    // reference and must outlive the task.
    auto held = [](QString u, std::exception_ptr& e, bool& done) -> QCoro::Task<void> {
        try {
            co_await RoutingRulesService::httpDownload(u, std::nullopt);
        } catch (...) {
            e = std::current_exception();
        }
        done = true;
    }(url, error, ended);
    // Cancelling before the connection is accepted would not test a download in flight.
    ASSERT_TRUE(waitUntil([&] { return silent.accepted() == 1; }));
    EXPECT_FALSE(ended);

    RhttpClient::instance().cancelAll();
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_TRUE(isCancelled(error)) << thrownText(error).toStdString();

    std::exception_ptr later;
    try {
        runTask(RoutingRulesService::httpDownload(url, std::nullopt));
    } catch (...) {
        later = std::current_exception();
    }
    EXPECT_TRUE(isCancelled(later));
    // The count has not moved, so the second download was refused before it reached the server.
    EXPECT_EQ(silent.accepted(), 1);
    ServiceSlot<RhttpClient>::reset();
}

namespace {
// Answers 200 with a length it never delivers: a third of the body, then the connection closes.
class CutShortServer {
public:
    explicit CutShortServer(QByteArray body) : m_body(std::move(body))
    {
        // Port 0 lets the system pick a free port, which port() then reports.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    s->readAll();
                    // The header announces the full size but only a third follows: a body of 90
                    // bytes would be announced as 90 and sent as 30.
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                             + QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body.left(m_body.size() / 3));
                    s->flush();
                    // Closes only after the pending bytes are written, so the client sees a
                    // started body that ends early and not a refused connection.
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
    QByteArray m_body;
};
}  // namespace

// A broken transfer says nothing about the blob's digest. It must not enter the failure memory, or
// a brief network fault would block a good URL for a minute.
TEST_F(RoutingRulesUnitTest, ADownloadCutShortIsANetworkFailureAndBlocksNothing)
{
    const QByteArray body = blobRules().toBinary();
    CutShortServer server(body);
    ASSERT_GT(server.port(), 0);
    const QString url = QStringLiteral("http://127.0.0.1:%1/rules/rlrb-v1.bin").arg(server.port());

    // The transport's own answer: a failure that says the transfer broke off.
    std::exception_ptr error;
    try {
        runTask(RoutingRulesService::httpDownload(url, std::nullopt));
    } catch (...) {
        error = std::current_exception();
    }
    ASSERT_TRUE(error);
    EXPECT_FALSE(isCancelled(error));
    EXPECT_TRUE(thrownText(error).contains("cut short")) << thrownText(error).toStdString();

    // Through the service, with the blob on an https origin it may fetch from and the transfer breaking off
    // as above: the inline lists stand in, no digest failure is recorded, and the next refresh tries the
    // same URL and digest again at once.
    throwText = thrownText(error);
    Json manifest = inlineLists();
    manifest["format"] = "rlrb-v1";
    manifest["url"] = "https://rules.vabrix.test/rules/rlrb-v1.bin";
    // The digest is the right one for the full body, so any mismatch in the log would come from
    // judging a partial download.
    manifest["sha256"] = sha(body).toStdString();
    const std::optional<RoutingRules> first = resolve(manifest);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->version(), "inline-3");
    const std::optional<RoutingRules> second = resolve(manifest);
    ASSERT_TRUE(second);
    // Two resolves in a row make two requests, whereas after a digest failure the second would be
    // answered without one.
    EXPECT_EQ(requested.size(), 2);
    EXPECT_EQ(fx.logged("sha256 mismatch"), 0);
    EXPECT_EQ(fx.logged("short-circuit"), 0);
    EXPECT_EQ(fx.logged("rlrb-v1 binary fetch failed"), 2);
}

TEST_F(RoutingRulesPanelTest, TheServiceIsBusyWhileARefreshOrItsSaveRunsAndIdleAfterwards)
{
    EXPECT_TRUE(service.isIdle());
    QCoro::Task<std::optional<RoutingRules>> running = service.refresh();  // suspended at its first request
    EXPECT_FALSE(service.isIdle()) << "the quit would not wait for the refresh and its cache save";
    EXPECT_TRUE(runTask(std::move(running)));
    // The refresh may return before its cache save has ended, and the service counts as busy until
    // then, so the idle check follows the settling.
    runTask(service.settle());
    EXPECT_TRUE(service.isIdle());
    EXPECT_TRUE(QFile::exists(RoutingRulesService::binaryCachePath()));
}

// The cap works in two ways: a body without a length is stopped while it is being read, and one
// that announces too much is refused without being read up to the cap.
TEST(RoutingRulesDownload, ABodyPastTheCapIsNotReadFurther)
{
    ServiceSlot<RhttpClient>::reset();
    const struct {
        const char* name;
        QByteArray head;
        // The extra 16 MiB leave room for bytes the server has already handed to socket buffers.
        // The second case announces 1 TiB and gets only that room, without the cap added, so a
        // client that read up to the cap first could exceed it.
        qint64 readAtMost;  // body bytes the server may have handed over before the client stopped
    } cases[] = {
        {"endless, no length", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream",
         RoutingRulesService::kMaxBlobBytes + 16 * 1'048'576},
        {"announced far over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776", 16 * 1'048'576},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessServer endless(c.head);
        ASSERT_TRUE(endless.listening());
        const QString url = QStringLiteral("http://127.0.0.1:%1/rules/rlrb-v1.bin").arg(endless.port());
        std::exception_ptr error;
        try {
            runTask(RoutingRulesService::httpDownload(url, std::nullopt));
        } catch (...) {
            error = std::current_exception();
        }
        // Both cases end in the same message, so a caller cannot tell from it whether the length
        // was announced or reached.
        EXPECT_EQ(thrownText(error), QStringLiteral("Exception: routing_rules blob exceeds %1 bytes; download stopped")
                                         .arg(RoutingRulesService::kMaxBlobBytes));
        EXPECT_LT(endless.served(), c.readAtMost);
        // Stopping also has to close the connection; otherwise the endless server would keep it
        // open after the error was reported.
        EXPECT_TRUE(waitUntil([&] { return endless.allClosed(); }));
    }
    ServiceSlot<RhttpClient>::reset();
}
