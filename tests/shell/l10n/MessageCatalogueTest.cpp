#include <gtest/gtest.h>

#include "CatalogueFixture.h"
#include "shell/l10n/AppLocalizations.h"

namespace {

TEST(MessageCatalogue, HoldsEveryKeyOfEachKindOnce)
{
    const auto& entries = catalogueEntries();
    ASSERT_FALSE(entries.isEmpty()) << "catalogue not readable";
    QSet<QString> keys;
    QHash<QString, int> kinds;
    int operations = 0;
    for (const auto& e : entries) {
        EXPECT_FALSE(keys.contains(e.key)) << e.key.toStdString();
        keys.insert(e.key);
        ++kinds[e.kind];
        operations += e.argNames.isEmpty() ? 0 : 1;
        EXPECT_FALSE(e.texts.value("en").isEmpty()) << e.key.toStdString() << " has no English text";
    }
    // The interface's own 357 texts, plus the tools page's 12 English/Chinese texts (two with an argument)
    // for the reachability check, the ping fallback and the log viewer's copy button, the main window's 10
    // English/Chinese texts, the home tab's 5 (state line, expiry alert, session time and copy), the
    // account and settings screens' 22, and the store's 16 (three with an argument) for payment checks,
    // unusable payment links and the subscription's state, the announcements' and invites' 3, and the
    // connection control's 5 (a refused disconnect, a dropped connection, the unexpected-disconnect
    // notice's title and body, the reachability check's DNS label), the sign-in's and the store's 2 (a
    // finished password reset, an unreadable coupon reply), the devices' unknown last activity, the password
    // eye's 2 names for a screen reader, the caption buttons' 3 names in every language, and the
    // connection control's 5 explanations of an engine failure (two with an argument: a drop with its
    // reason, the local port in use), the 3 notices of stored files (a preferences file
    // kept aside or left untouched, a sign-in the disk could not keep), the sign-out's 2 in every language
    // (a removal that could not be saved, a core that did not stop), and the node list's 5 explanations, in
    // every language, of a subscription that could not be loaded (too large, cut short, timed out, of the wrong
    // type, unavailable). In every language: the checkout's 4 (two with an argument: the decision a press
    // found changed), smart connect's 2 reasons for not switching (with the node), the connection control's 2
    // (a failed connect with its cause, and the system proxy as a cause) and the tools' 7 kinds of failure (one
    // with the HTTP status); the connection control's 10 and the tools' 8 failure texts that were English and
    // Chinese only are now in every language too. The LAN dialog's 2 names for a reader (a copy button after
    // what it copies, a share URL after its protocol; both with an argument) and the TUN option's 4 texts of its
    // platform, and the sign-in's 2 protocol failures in every language (a rate-limited key exchange, a reply
    // that could not be trusted). The node list's 12 English/Chinese texts of a subscription's outcome and of
    // the nodes it cannot connect (seven with an argument: the reasons with their protocol, option or count).
    // The 8 English/Chinese texts of an action whose reply was lost (one with an argument) and the currency
    // placement in every language (with the amount). The connection control's 2 about the user's proxy settings
    // (a connect that could not record them first, a connect waiting for them to be put back) in every language.
    // The sign-in explainer's 23 English and Chinese texts (its summaries, the prefix and the details' labels;
    // ten with an argument), the tools' 5 failure causes in every language (two with an argument), and 12 names
    // for a reader (dialogs, password eyes, copy buttons; one with an argument). The sign-in's read-only home in
    // every language. The English/Chinese notice that a tunnel an ended session left could not be stopped. The
    // ping fallback's sentence is in every language now, as the reason inside it already was.
    // The read-only folder's own words, in every language, for a sign-out and a proxy record it could not keep,
    // and the notice of a language chosen (with its code). In every language: the TUN option's administrator
    // question and its outcomes (6), the hard cut switch's 2, reCAPTCHA's 2, the QR sign-in's 7 failures (two
    // with an argument: the service's refusal with its words, a step's failure with its reason) and the
    // secure transport's fallback notice; and the QR panel's 3 failures of a step, English and Chinese only until
    // now, are in every language too.
    EXPECT_EQ(entries.size(),
              357 + 12 + 10 + 5 + 22 + 16 + 3 + 5 + 2 + 1 + 2 + 3 + 5 + 3 + 2 + 5 + 4 + 2 + 2 + 7 + 2 + 4 + 2 + 12 + 8 + 1 + 2
                  + 23 + 5 + 12 + 1 + 1 + 2 + 1 + 6 + 2 + 2 + 7 + 1);
    // The stored files' 3 notices, the LAN dialog's 2 names and the TUN option's 4 texts are in every language.
    EXPECT_EQ(kinds.value("all16"), 72 + 3 + 2 + 5 + 4 + 2 + 2 + 7 + 10 + 8 + 2 + 3 + 2 + 4 + 1 + 2 + 5 + 1 + 1 + 2 + 1
                                       + 6 + 2 + 2 + 7 + 1 + 3);
    EXPECT_EQ(kinds.value("enZh"), 281 + 12 + 10 + 5 + 22 + 16 + 3 + 5 + 2 + 1 + 2 + 5 - 10 - 8 + 12 + 8 + 23 + 12 + 1 - 1 - 3);
    EXPECT_EQ(kinds.value("oneForAll"), 4);
    EXPECT_EQ(operations, 24 + 2 + 3 + 2 + 2 + 2 + 1 + 1 + 2 + 7 + 1 + 1 + 10 + 2 + 1 + 1 + 2);
}

TEST(MessageCatalogue, KeysTranslatedEverywhereHaveTheirOwnTextInEveryLanguage)
{
    ASSERT_FALSE(catalogueEntries().isEmpty());
    for (const auto& e : catalogueEntries()) {
        const QStringList own = QStringList{"en", "zh"} + otherLanguages();
        for (const QString& lang : own) {
            if (e.kind == "all16")
                EXPECT_FALSE(e.texts.value(lang).isEmpty()) << e.key.toStdString() << " lacks " << lang.toStdString();
            else if (lang != "en" && lang != "zh")
                EXPECT_FALSE(e.texts.contains(lang)) << e.key.toStdString() << " is not translated into "
                                                     << lang.toStdString();
        }
        if (e.kind == "oneForAll")
            EXPECT_EQ(e.texts.keys(), QStringList{"en"}) << e.key.toStdString();
    }
}

// Every locale's compiled catalogue answers, key by key, what the catalogue source says it should,
// fallbacks included; operations are filled with markers so each argument must land exactly once.
TEST(MessageCatalogue, EveryLocaleAnswersTheCatalogueTextForEveryKey)
{
    ASSERT_FALSE(catalogueEntries().isEmpty());
    for (const QString& locale : AppLocalizations::supportedLocales()) {
        const AppLocalizations l10n = lookupAppLocalizations(locale);
        ASSERT_EQ(l10n.localeName(), locale);
        for (const auto& e : catalogueEntries()) {
            const QString expected = e.expected(locale);
            if (e.argNames.isEmpty()) {
                EXPECT_EQ(l10n.text(e.key), expected) << locale.toStdString() << " " << e.key.toStdString();
                continue;
            }
            QStringList markers;
            for (int i = 0; i < e.argNames.size(); ++i)
                markers << argumentMarker(i);
            const QString filled = l10n.format(e.key, markers);
            EXPECT_EQ(filled, withMarkers(e, expected)) << locale.toStdString() << " " << e.key.toStdString();
            for (const QString& marker : markers)
                EXPECT_EQ(filled.count(marker), 1) << locale.toStdString() << " " << e.key.toStdString();
            EXPECT_FALSE(filled.contains(QRegularExpression("%[0-9]|\\{[A-Za-z]+\\}")))
                << locale.toStdString() << " " << e.key.toStdString() << ": " << filled.toStdString();
        }
    }
}

TEST(MessageCatalogue, EveryPlaceholderOfTheSourceSurvivesInEveryLanguage)
{
    const QRegularExpression placeholder("\\{([A-Za-z]+)\\}");
    for (const auto& e : catalogueEntries()) {
        for (auto it = e.texts.begin(); it != e.texts.end(); ++it) {
            QStringList found;
            for (auto m = placeholder.globalMatch(it.value()); m.hasNext();)
                found << m.next().captured(1);
            found.sort();
            QStringList declared = e.argNames;
            declared.sort();
            EXPECT_EQ(found, declared) << e.key.toStdString() << " in " << it.key().toStdString();
        }
    }
}

TEST(MessageCatalogue, TraditionalChineseHasItsOwnTextsAndBorrowsTheRest)
{
    int own = 0;
    for (const auto& e : catalogueEntries())
        own += e.texts.contains("zh_TW") ? 1 : 0;
    // The sixty-nine Traditional texts, the chosen one of "refresh", the sign-out's two and the node list's five
    // explanations of a subscription that could not be loaded, and the 33 failure
    // and checkout texts translated into every language, the sign-in's two protocol failures, the
    // currency placement, the connection control's two about the user's proxy settings, the tools' five
    // failure causes, the sign-in's read-only home and the ping fallback's sentence, the read-only folder's two
    // (a sign-out, a proxy record) and the notice of a language chosen, and the 18 of the administrator question,
    // the hard cut switch, reCAPTCHA, the QR sign-in's failures and the secure transport's fallback, and the QR
    // panel's 3 failures of a step.
    EXPECT_EQ(own, 72 + 5 + 33 + 2 + 1 + 2 + 5 + 1 + 1 + 2 + 1 + 18 + 3);
}

}  // namespace
