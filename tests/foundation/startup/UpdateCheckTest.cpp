/*
 * Covers the path from a version text to an answered update check. The first tests pin how a
 * version becomes a number and how a JSON reply becomes an UpdateInfo. The service test then joins
 * the two: runtime info supplies the version, a fake call receives the request, and its reply or
 * exception decides the result and the log lines. The last test checks how AppRuntimeInfo merges
 * its sources and when it queries the core or signals a change.
 */
#include <QCoroTimer>

#include <gtest/gtest.h>

#include "../SecureStoreFixture.h"
#include "foundation/AppRuntimeInfo.h"
#include "foundation/Errors.h"
#include "foundation/UpdateService.h"
#include "foundation/VersionCode.h"

TEST(VersionCodeTest, ThreeRunsOfDigitsWithinTheirRanges)
{
    // The code is major * 10000 + minor * 100 + patch, so 1.3.13 gives 10000 + 300 + 13 = 10313.
    // Minor and patch stop at 99 because 1.100.0 would otherwise give 20000, the same as 2.0.0.
    const struct {
        const char* text;
        std::optional<int> code;
    } cases[] = {
        {"1.3.13", 10313}, {"2.0.1", 20001}, {"1.100.0", std::nullopt}, {"1000.0.0", std::nullopt},
        {"v1.2.3", std::nullopt}, {"  1.2.3 ", 10203}, {"1.3.13+261", 10313}, {"1.3.13-beta", 10313},
        {"999.99.99", 9999999}, {"1.2", std::nullopt}, {"1..3", std::nullopt}, {"", std::nullopt},
        {"1.2.100", std::nullopt}, {"01.02.03", 10203},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(versioncode::parseVersionCode(c.text), c.code);
        // versionCodeOf has no empty result: where parsing fails, as for "1.2", it answers 10313.
        EXPECT_EQ(versioncode::versionCodeOf(c.text), c.code.value_or(10313));
    }
}

TEST(UpdateInfoTest, OnlyTheBooleanTrueCountsAndEntriesWithoutUrlAreDropped)
{
    const UpdateInfo text = UpdateInfo::fromJson(Json{{"has_update", "true"}, {"force_update", true}});
    EXPECT_FALSE(text.hasUpdate);
    EXPECT_FALSE(text.forceUpdate);
    const UpdateInfo notForced = UpdateInfo::fromJson(Json{{"has_update", false}, {"force_update", true}});
    EXPECT_FALSE(notForced.forceUpdate);

    // Two of the five entries survive, those with a non-empty url. A missing name is kept as an
    // empty one, and the number 7 in the notes becomes the text "7".
    const UpdateInfo full = UpdateInfo::fromJson(
        Json{{"has_update", true}, {"force_update", true}, {"latest_version", "1.4.0"}, {"release_notes", 7},
             {"download_urls", Json::array({Json{{"name", "a"}, {"url", "https://d.example/a"}}, Json{{"name", "b"}},
                                             Json{{"name", "c"}, {"url", ""}}, Json("x"), Json{{"url", "https://d.example/n"}}})}});
    EXPECT_TRUE(full.hasUpdate);
    EXPECT_TRUE(full.forceUpdate);
    EXPECT_EQ(full.latestVersion, "1.4.0");
    EXPECT_EQ(full.releaseNotes, "7");
    EXPECT_EQ(full.downloadUrls, (QList<DownloadUrl>{{"a", "https://d.example/a"}, {"", "https://d.example/n"}}));
    EXPECT_EQ(UpdateInfo::fromJson(Json{{"download_urls", "nope"}}).downloadUrls.size(), 0);
}

TEST(UpdateServiceTest, SendsTheVersionCodeAndReadsTheReplyOrGivesNone)
{
    LogCapture log;
    AppRuntimeInfo info;
    info.setBuiltIn("1.3.13", "261");
    UpdateService service;
    service.setRuntimeInfo(&info);
    // Quotes and parentheses are dropped before sending, which leaves Windows 10 build 19045 in
    // both the request and the log.
    service.setOsVersion([] { return QStringLiteral("\"Windows 10\" (build 19045)"); });
    Json sent;
    service.setCheckUpdateCall([&sent](Json params) -> QCoro::Task<Json> {
        sent = params;
        co_return Json{{"has_update", true}, {"latest_version", "1.4.0"}};
    });
    const std::optional<UpdateInfo> found = runTask(service.check());
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->hasUpdate);
    EXPECT_EQ(sent, (Json{{"platform", "windows"}, {"version_code", 10313}, {"os_version", "Windows 10 build 19045"}}));
    EXPECT_EQ(log.count("[UpdateService] Checking update: platform=windows, version=1.3.13, versionCode=10313, os=Windows 10 build 19045"), 1);
    EXPECT_EQ(log.count("[UpdateService] Result: hasUpdate=true, force=false, latest=1.4.0"), 1);

    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception travels in the task instead of leaving the call itself.
    service.setCheckUpdateCall([](Json) -> QCoro::Task<Json> {
        throw EncryptedHttpException("maintenance", 500);
        co_return Json();
    });
    EXPECT_FALSE(runTask(service.check()));
    EXPECT_EQ(log.count("[UpdateService] Check failed: EncryptedHttpException(500): maintenance"), 1);
}

TEST(AppRuntimeInfoTest, CoreVersionQueriesAreSharedWhileOneRunsAndPublishingEqualValuesNotifiesNobody)
{
    AppRuntimeInfo info;
    // The sources are merged per field: the reader's version 1.3.14 replaces 1.0.0, while the
    // built-in build 261 wins over the reader's 999. Both are trimmed.
    info.setBuiltIn("1.0.0", " 261 ");
    info.setPackageInfoReader([] { return AppRuntimeInfo::PackageInfo{" 1.3.14 ", "999"}; });
    int queries = 0;
    std::optional<QString> answer = QStringLiteral(" core-2.1 ");
    info.setCoreVersionQuery([&]() -> QCoro::Task<std::optional<QString>> {
        ++queries;
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));  // answers on a later turn of the loop
        std::optional<QString> copy = answer;  // returning the captured variable itself would move from it
        co_return copy;
    });
    int changes = 0;
    QObject::connect(&info, &AppRuntimeInfo::changed, [&](const RuntimeInfo&) { ++changes; });

    // Both tasks are created before either is awaited. QCoro tasks start at once, so load()
    // arrives while the query of ensureLoaded() is still suspended, and the two share it.
    auto twice = [](AppRuntimeInfo* i) -> QCoro::Task<void> {
        QCoro::Task<void> a = i->ensureLoaded();
        QCoro::Task<void> b = i->load();
        co_await std::move(a);
        co_await std::move(b);
    };
    runTask(twice(&info));
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(info.current(), (RuntimeInfo{"1.3.14", "261", QStringLiteral("core-2.1")}));
    const int afterLoad = changes;

    runTask(info.load());
    EXPECT_EQ(queries, 2);
    EXPECT_EQ(changes, afterLoad);  // same value: nobody told

    // A blank answer counts as no core version. That differs from core-2.1, so this load does
    // signal.
    answer = QStringLiteral("  ");
    runTask(info.load());
    EXPECT_FALSE(info.current().coreVersion);
    EXPECT_EQ(changes, afterLoad + 1);
    // Having no core version does not mean not loaded: ensureLoaded() starts no fourth query.
    runTask(info.ensureLoaded());
    EXPECT_EQ(queries, 3);
}
