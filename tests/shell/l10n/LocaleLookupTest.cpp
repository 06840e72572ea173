/*
 * Pins how a locale name becomes a catalogue: LocaleTag::parse splits it, canonical() replaces
 * deprecated subtags, and lookupAppLocalizations picks the catalogue or throws
 * UnsupportedLocaleError. The first tests check the tag alone, the later ones the lookup built on
 * the same rules, from strings and from QLocale. The rest fix the list of supported locales and
 * their layout direction.
 */
#include <gtest/gtest.h>

#include "shell/l10n/AppLocalizations.h"
#include "shell/l10n/LocaleTag.h"
#include "shell/l10n/UnsupportedLocaleError.h"

namespace {

// One input and the subtags expected from it; an empty string means that the subtag is absent.
struct ParseCase {
    const char* text;
    const char* language;
    const char* script;
    const char* region;
};

TEST(LocaleTag, ParsesTheFormsTheClientMeets)
{
    // Hyphen and underscore both separate, even mixed in one name. The codeset after a dot, the
    // modifier after "@" and the variant "1996" are dropped. An empty subtag stops the parse, so
    // "en--US" yields no region. Letter case is kept as given.
    const ParseCase cases[] = {
        {"zh", "zh", "", ""},
        {"zh_TW", "zh", "", "TW"},
        {"zh-Hant-TW", "zh", "Hant", "TW"},
        {"zh-Hant", "zh", "Hant", ""},
        {"zh_Hant-TW", "zh", "Hant", "TW"},
        {"en--US", "en", "", ""},
        {"en_US.UTF-8", "en", "", "US"},
        {"sr_RS@latin", "sr", "", "RS"},
        {"es-419", "es", "", "419"},
        {"de-DE-1996", "de", "", "DE"},
        {"EN", "EN", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        const LocaleTag tag = LocaleTag::parse(c.text);
        EXPECT_EQ(tag.language, c.language) << c.text;
        EXPECT_EQ(tag.script, c.script) << c.text;
        EXPECT_EQ(tag.region, c.region) << c.text;
    }
}

TEST(LocaleTag, CanonicalFormReplacesDeprecatedSubtagsOnly)
{
    // Language and region are replaced independently: "in_ID" changes only its language, "de_DD"
    // only its region. A script passes through, and "EN" stays as it is because case is not
    // folded. The result is joined with underscores.
    const std::pair<const char*, const char*> cases[] = {
        {"in", "id"}, {"in_ID", "id_ID"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
        {"drw", "prs"}, {"de_DD", "de_DE"}, {"my_BU", "my_MM"}, {"fr_FX", "fr_FR"}, {"pt_TP", "pt_TL"},
        {"ar_YD", "ar_YE"}, {"fr_ZR", "fr_CD"}, {"zh_Hant_TW", "zh_Hant_TW"}, {"en", "en"}, {"EN", "EN"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(LocaleTag::parse(in).canonical().toString(), out) << in;
}

// Which catalogue each locale gets; the region matters only for Taiwan, the script never.
TEST(LocaleLookup, ChoosesTheCatalogueByCanonicalLanguage)
{
    // "zh-Hant" without a region gets zh, and so do Hong Kong and Macau; only the region TW leads
    // to zh_TW. For the other languages the region is ignored, so "pt_BR" gets pt. "in" arrives at
    // id through its canonical form.
    const std::pair<const char*, const char*> cases[] = {
        {"zh_TW", "zh_TW"}, {"zh-Hant-TW", "zh_TW"}, {"zh-TW", "zh_TW"},
        {"zh", "zh"}, {"zh_CN", "zh"}, {"zh_HK", "zh"}, {"zh_MO", "zh"}, {"zh_SG", "zh"}, {"zh-Hant", "zh"},
        {"in", "id"}, {"in_ID", "id"}, {"id", "id"},
        {"en_GB", "en"}, {"pt_BR", "pt"}, {"es_MX", "es"}, {"ar_EG", "ar"}, {"de_DD", "de"},
        {"ja", "ja"}, {"ko_KR", "ko"}, {"ru", "ru"}, {"hi_IN", "hi"}, {"th", "th"}, {"tr", "tr"},
        {"vi", "vi"}, {"fr_CA", "fr"},
    };
    for (const auto& [locale, catalogue] : cases) {
        // isSupported and the lookup must agree, since a caller may ask the first before relying
        // on the second.
        EXPECT_TRUE(AppLocalizations::isSupported(QString(locale))) << locale;
        EXPECT_EQ(lookupAppLocalizations(QString(locale)).localeName(), catalogue) << locale;
    }
}

TEST(LocaleLookup, QLocaleGoesThroughTheSameChoice)
{
    EXPECT_EQ(lookupAppLocalizations(QLocale(QLocale::Chinese, QLocale::Taiwan)).localeName(), "zh_TW");
    EXPECT_EQ(lookupAppLocalizations(QLocale(QLocale::Chinese, QLocale::HongKong)).localeName(), "zh");
    EXPECT_EQ(lookupAppLocalizations(QLocale(QLocale::Indonesian)).localeName(), "id");
    EXPECT_EQ(lookupAppLocalizations(QLocale(QLocale::Portuguese, QLocale::Brazil)).localeName(), "pt");
    // Hebrew has no catalogue, and the QLocale form refuses it just as the string form does.
    EXPECT_FALSE(AppLocalizations::isSupported(QLocale(QLocale::Hebrew)));
}

TEST(LocaleLookup, LanguagesWithoutACatalogueAreRefused)
{
    // The second value is the name the error message shows, which is the canonical form and not
    // the input: "iw_DD" is reported as "he_DE". "EN" is refused because matching is
    // case-sensitive, and an empty name is refused rather than read as a default.
    const std::pair<const char*, const char*> cases[] = {
        {"iw", "he"}, {"he_IL", "he_IL"}, {"mo", "ro"}, {"EN", "EN"}, {"pl", "pl"}, {"", ""},
        {"iw_DD", "he_DE"},
    };
    for (const auto& [locale, shown] : cases) {
        EXPECT_FALSE(AppLocalizations::isSupported(QString(locale))) << locale;
        try {
            lookupAppLocalizations(QString(locale));
            // Reached only when the lookup returns normally, so a locale accepted by mistake
            // cannot pass unnoticed.
            ADD_FAILURE() << locale << " was accepted";
        } catch (const UnsupportedLocaleError& e) {
            const QString prefix =
                QString("AppLocalizations.delegate failed to load unsupported locale \"%1\". ").arg(shown);
            EXPECT_TRUE(e.message().startsWith(prefix)) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains("message catalogue generator")) << e.message().toStdString();
            EXPECT_EQ(e.toString(), e.message());
        }
    }
}

TEST(LocaleLookup, EachLookupIsANewCatalogueWithTheSameTexts)
{
    const auto a = lookupAppLocalizations(QStringLiteral("ko"));
    const auto b = lookupAppLocalizations(QStringLiteral("ko"));
    EXPECT_EQ(a.refresh(), "새로고침");
    EXPECT_EQ(a.refresh(), b.refresh());
    EXPECT_EQ(a.translator(), b.translator());  // the compiled translation is loaded once
}

// The lists are compared element by element, so moving a locale fails here just as adding or
// removing one does.
TEST(LocaleLookup, SixteenSupportedLocalesInTheOrderTheInterfaceOffersThem)
{
    EXPECT_EQ(AppLocalizations::supportedLocales(),
              QStringList({"en", "zh", "zh_TW", "ja", "ko", "ru", "hi", "es", "pt", "fr", "de", "ar", "tr",
                           "vi", "th", "id"}));
}

TEST(LocaleLookup, OnlyArabicIsRightToLeft)
{
    for (const QString& locale : AppLocalizations::supportedLocales()) {
        const auto l10n = lookupAppLocalizations(locale);
        // Both answers are checked for each locale so that the flag and the Qt direction cannot
        // drift apart.
        EXPECT_EQ(l10n.isRightToLeft(), locale == "ar") << locale.toStdString();
        EXPECT_EQ(l10n.layoutDirection(), locale == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
    }
}

}  // namespace
