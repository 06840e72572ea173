/*
 * Checks how the interface language is chosen and what a switch does to the texts of the running
 * program. A stored setting and the system's language list resolve to a supported locale;
 * AppLanguage then installs that locale's translation, runs the retranslate hook and signals the
 * change. Installed translations belong to the whole application, so C++ texts, scripts and the
 * catalogue object are each checked after a switch.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJSEngine>

#include "foundation/ServiceSlot.h"
#include "shell/l10n/AppLanguage.h"

namespace {

TEST(AppLanguage, SettingNamesALocaleOnlyWhenWrittenExactly)
{
    const QStringList system = {"fr-FR"};
    EXPECT_EQ(AppLanguage::resolve(QString("zh_TW"), system), "zh_TW");
    EXPECT_EQ(AppLanguage::resolve(QString("de"), system), "de");
    // A setting that is not an exact supported code is treated like no setting, so the French
    // system language decides. Even de_DE is not shortened to de.
    for (const char* followsSystem : {"zh-TW", "ZH_TW", "auto", "", "pl", "de_DE"})
        EXPECT_EQ(AppLanguage::resolve(QString(followsSystem), system), "fr") << followsSystem;
    EXPECT_EQ(AppLanguage::resolve(std::nullopt, system), "fr");
}

TEST(AppLanguage, FollowsTheSystemsPreferredLanguages)
{
    struct Case {
        QStringList system;
        const char* locale;
    };
    // The system list is read in order of preference, and region and script are dropped when no
    // closer match exists: zh-Hant-HK gives zh, not zh_TW. "in" is the old code for Indonesian. An
    // empty list, or one without a supported language, gives en.
    const Case cases[] = {
        {{"zh-Hant-TW", "zh-TW"}, "zh_TW"},
        {{"zh-Hant-HK"}, "zh"},
        {{"zh-Hans-CN"}, "zh"},
        {{"zh", "zh-TW"}, "zh_TW"},     // a later region match of the same language wins
        {{"in-ID"}, "id"},
        {{"he-IL", "de-DE"}, "de"},     // no Hebrew catalogue: the next preference
        {{"pl-PL", "ru-RU", "en-US"}, "ru"},
        {{"pl-PL"}, "en"},
        {{}, "en"},
        {{"en-GB", "ja-JP"}, "en"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppLanguage::resolve(std::nullopt, c.system), c.locale) << c.system.join(",").toStdString();
}

TEST(AppLanguage, EveryLocaleIsBuiltIntoTheProgram)
{
    // A catalogue missing from the resources would otherwise show up only when a user picks that
    // language.
    for (const QString& locale : AppLocalizations::supportedLocales())
        EXPECT_TRUE(QFile::exists(AppLocalizations::resourcePath(locale))) << locale.toStdString();
}

TEST(AppLanguage, SwitchInstallsTheTranslationAndRetranslates)
{
    int retranslated = 0;
    QStringList seenByHook;
    {
        // The inner block ends this object's life before the last check, while the counters
        // outside it survive.
        AppLanguage language;
        int changed = 0;
        QObject::connect(&language, &AppLanguage::changed, [&] { ++changed; });
        language.setRetranslateHook([&] {
            ++retranslated;
            seenByHook << qtTrId("cancel");  // the new translation is in place when the hook runs
        });
        // The name is en before a switch has been made.
        EXPECT_EQ(language.localeName(), "en");

        ASSERT_TRUE(language.switchTo("de"));
        EXPECT_EQ(qtTrId("cancel"), "Abbrechen");
        // German has no text of its own here, so the catalogue shows the English one.
        EXPECT_EQ(qtTrId("systemProxy"), "System proxy");
        EXPECT_EQ(language.current().payment(), "Zahlung");

        ASSERT_TRUE(language.switchTo("ja"));
        EXPECT_EQ(qtTrId("later"), "後で");
        EXPECT_EQ(qtTrId("cancel"), "キャンセル");  // the German translation is gone

        ASSERT_TRUE(language.switchTo("zh_TW"));
        EXPECT_EQ(qtTrId("connect"), "連接");
        // Traditional Chinese falls back to the Simplified text before English.
        EXPECT_EQ(qtTrId("maxDevicesAllowed").arg(5), "最多可登录 5 台设备");

        EXPECT_TRUE(language.switchTo("zh_TW"));  // already current: nothing happens
        // A refused code returns false and leaves the current locale and its translation in place.
        EXPECT_FALSE(language.switchTo("zh-TW"));
        EXPECT_FALSE(language.switchTo("he"));
        EXPECT_EQ(language.localeName(), "zh_TW");

        // Three real switches count; the repeated one and the two refused ones reach neither the
        // hook nor the signal.
        EXPECT_EQ(retranslated, 3);
        EXPECT_EQ(changed, 3);
        EXPECT_EQ(seenByHook, QStringList({"Abbrechen", "キャンセル", "取消"}));
    }
    // Gone with the object that installed it.
    EXPECT_EQ(qtTrId("cancel"), "cancel");
}

// QML reads its texts with qsTrId, which must see the translation the switch installed.
TEST(AppLanguage, ScriptsReadTheInstalledTranslationWithQsTrId)
{
    AppLanguage language;
    QJSEngine engine;
    // A plain QJSEngine has no qsTrId; this extension adds it. The one engine serves all four
    // languages, since the lookup happens at each call.
    engine.installExtensions(QJSEngine::TranslationExtension);
    const auto read = [&](const char* script) { return engine.evaluate(script).toString(); };

    language.switchTo("es");
    EXPECT_EQ(read("qsTrId('refresh')"), "Actualizar");
    EXPECT_EQ(read("qsTrId('onlineCount').arg(1200)"), "1200 online");
    language.switchTo("th");
    EXPECT_EQ(read("qsTrId('cancel')"), "ยกเลิก");
    language.switchTo("zh");
    EXPECT_EQ(read("qsTrId('deviceRemoved').arg('PC')"), "已移除设备 PC");
    language.switchTo("hi");
    EXPECT_EQ(read("qsTrId('later')"), "बाद में");
}

TEST(AppLanguage, FirstApplyInstallsEvenTheStartingLocale)
{
    AppLanguage language;
    language.setSystemLanguages({"en-US"});
    int retranslated = 0;
    language.setRetranslateHook([&] { ++retranslated; });
    language.apply(std::nullopt);
    // The name was en already, so comparing names alone would skip the installation and leave bare
    // ids on screen. The second apply resolves to en again and changes nothing.
    EXPECT_EQ(language.localeName(), "en");
    EXPECT_EQ(qtTrId("quit"), "Quit");
    EXPECT_EQ(retranslated, 1);
    language.apply(QString("auto"));
    EXPECT_EQ(retranslated, 1);
}

TEST(AppLanguage, ArabicLaysOutRightToLeft)
{
    AppLanguage language;
    language.setSystemLanguages({"ar-EG"});
    language.apply(QString("auto"));
    EXPECT_EQ(language.localeName(), "ar");
    EXPECT_TRUE(language.isRightToLeft());
    EXPECT_EQ(language.layoutDirection(), Qt::RightToLeft);
    // Read by name through the meta-object, as a QML binding does, so renaming the property fails
    // here.
    EXPECT_EQ(language.property("rightToLeft").toBool(), true);
    EXPECT_EQ(qtTrId("cancel"), "إلغاء");
    language.apply(QString("en"));
    EXPECT_FALSE(language.isRightToLeft());
    EXPECT_EQ(language.layoutDirection(), Qt::LeftToRight);
}

TEST(AppLanguage, CatalogueOfTheCurrentLocaleIsWhatScreensRead)
{
    AppLanguage language;
    // AppLocalizations::of() finds the language object through this slot. The override is cleared
    // at the end because it points to a local object.
    ServiceSlot<AppLanguage>::setOverride(&language);
    language.switchTo("ko");
    EXPECT_EQ(AppLocalizations::of().localeName(), "ko");
    EXPECT_EQ(AppLocalizations::of().settings(), "설정");
    ServiceSlot<AppLanguage>::setOverride(nullptr);
}

}  // namespace
