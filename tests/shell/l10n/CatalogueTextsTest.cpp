/*
 * Compares the texts answered through lookupAppLocalizations with literal strings, so a changed
 * translation, fallback or template shows up as a failed line. Each test looks up a catalogue by
 * locale name and then calls a text's own method, or passes a key to text or format. Several
 * expectations pin what a language answers when it has no text of its own. Others pin how
 * arguments are put into a template. The last test lays lines out with Qt and compares positions
 * on the row, because the order of the characters alone does not show what a right-to-left reader
 * sees.
 */
#include <gtest/gtest.h>

#include <QTextLayout>
#include <QTextOption>

#include "shell/l10n/AppLocalizations.h"

namespace {

TEST(CatalogueTexts, GermanHasItsOwnTextsOnlyWhereTheCatalogueTranslates)
{
    const auto de = lookupAppLocalizations(QStringLiteral("de"));
    EXPECT_EQ(de.cancel(), "Abbrechen");
    EXPECT_EQ(de.payment(), "Zahlung");
    EXPECT_EQ(de.system(), "System");
    EXPECT_EQ(de.systemProxy(), "System proxy");  // English and Chinese only
    // payment() is translated above while pay() answers in English, so the fallback is decided for
    // each key, not for the whole language.
    EXPECT_EQ(de.pay(), "Pay");
}

TEST(CatalogueTexts, TraditionalChineseFallsBackToSimplified)
{
    const auto tw = lookupAppLocalizations(QStringLiteral("zh_TW"));
    EXPECT_EQ(tw.connect(), "連接");
    // This answer is in Simplified characters: a key without a zh_TW text borrows the zh one, not
    // the English one.
    EXPECT_EQ(tw.systemProxy(), "系统代理");
    EXPECT_EQ(tw.settings(), "設置");
    EXPECT_EQ(tw.auto_(), "跟隨系統");
    // Both scripts write this word alike, so this line holds whether the text is zh_TW's own or
    // borrowed.
    EXPECT_EQ(tw.save(), "保存");
    EXPECT_EQ(tw.refresh(), "重新整理");
    EXPECT_EQ(tw.later(), "稍後");
    EXPECT_EQ(tw.later2(), "稍後再說");
}

// A numbered twin such as later2 is a key of its own. Merging it with later would lose the Turkish
// difference in capitals, and merging cancel2 with cancel would change what French shows.
TEST(CatalogueTexts, KeysSharingAnEnglishTextDifferInTranslation)
{
    const auto tr = lookupAppLocalizations(QStringLiteral("tr"));
    EXPECT_EQ(tr.later(), "Daha Sonra");
    EXPECT_EQ(tr.later2(), "Daha sonra");
    const auto fr = lookupAppLocalizations(QStringLiteral("fr"));
    EXPECT_EQ(fr.cancel(), "Annuler");
    EXPECT_EQ(fr.cancel2(), "Cancel");
    EXPECT_EQ(fr.password(), "Mot de passe");
    EXPECT_EQ(fr.password2(), "Password");
    const auto zh = lookupAppLocalizations(QStringLiteral("zh"));
    // Chinese words the two keys differently, so a caller has to pick the one that fits its place.
    EXPECT_EQ(zh.pay(), "选择支付");
    EXPECT_EQ(zh.pay2(), "去支付");
    EXPECT_EQ(lookupAppLocalizations(QStringLiteral("ja")).system(), "システム設定に従う");
}

TEST(CatalogueTexts, OneTextForAllLanguages)
{
    for (const QString& locale : AppLocalizations::supportedLocales()) {
        const auto l10n = lookupAppLocalizations(locale);
        EXPECT_EQ(l10n.vpn(), "VPN");
        EXPECT_EQ(l10n.wifi(), "Wi-Fi");
    }
}

// Numbers get no digit grouping, so 1200 does not become "1,200". Negative values are not clamped
// either: -3 keeps its minus sign.
TEST(CatalogueTexts, IntegerArgumentsArePlainDecimal)
{
    const auto en = lookupAppLocalizations(QStringLiteral("en"));
    const auto zh = lookupAppLocalizations(QStringLiteral("zh"));
    EXPECT_EQ(en.maxDevicesAllowed(5), "Max 5 devices allowed");
    EXPECT_EQ(zh.maxDevicesAllowed(5), "最多可登录 5 台设备");
    EXPECT_EQ(en.onlineCount(1200), "1200 online");
    EXPECT_EQ(zh.onlineCount(1200), "1200 台在线");
    EXPECT_EQ(en.qrValidFor(-3), "QR valid for -3s");
    EXPECT_EQ(en.qrValidFor(0), "QR valid for 0s");
}

TEST(CatalogueTexts, TextArgumentsGoWhereEachLanguagePutsThem)
{
    const auto en = lookupAppLocalizations(QStringLiteral("en"));
    const auto zh = lookupAppLocalizations(QStringLiteral("zh"));
    EXPECT_EQ(en.notEnoughBalance("12.50"), "Not enough balance — pay another ¥12.50 to continue.");
    EXPECT_EQ(zh.notEnoughBalance("12.50"), "余额不足,还需支付 ¥12.50");
    EXPECT_EQ(en.startingPaymentVia("Alipay"), "Starting payment via Alipay…");
    EXPECT_EQ(zh.startingPaymentVia("Alipay"), "正在发起 Alipay 支付…");
    EXPECT_EQ(en.successCount("2", "3"), "Success: 2/3");
    // The second argument holds a comma and still goes in whole, as one value.
    EXPECT_EQ(en.dnsVerification("example.com", "1.1.1.1, 1.0.0.1"), "Verification (example.com): 1.1.1.1, 1.0.0.1");
    EXPECT_EQ(zh.pingSucceeded("host", "12 ms"), "Ping host 成功，延迟: 12 ms");
    EXPECT_EQ(en.removeDeviceConfirm("Office PC"),
              "Are you sure you want to remove device \"Office PC\"? The device will be forced offline.");
    // The other languages show the English template, filled the same way.
    EXPECT_EQ(lookupAppLocalizations(QStringLiteral("fr")).deviceRemoved("Laptop"), "Device Laptop removed");
}

// The English suffix brings its own leading space and the Chinese one has none. Code that joins a
// number and a suffix must add no space itself, or English would show two.
TEST(CatalogueTexts, SuffixesKeepTheirSpacing)
{
    EXPECT_EQ(QString::number(30) + lookupAppLocalizations(QStringLiteral("en")).daysSuffix(), "30 days");
    EXPECT_EQ(QString::number(30) + lookupAppLocalizations(QStringLiteral("zh")).daysSuffix(), "30天");
    EXPECT_EQ(lookupAppLocalizations(QStringLiteral("en")).notOnWifi(),
              "Current connection is not Wi-Fi.\nSwitch to Wi-Fi and run again.");
}

TEST(CatalogueTexts, ArgumentsAreInsertedAsTheyStand)
{
    const auto en = lookupAppLocalizations(QStringLiteral("en"));
    // An argument that looks like a placeholder must not be filled by the next argument.
    EXPECT_EQ(en.dnsVerificationFailed("%2", "timed out"), "Verification failed (%2): timed out");
    // Braces in an argument stay as they are too, even where they look like a named placeholder.
    EXPECT_EQ(en.operationFailed("100% {error}"), "Operation failed: 100% {error}");
    // With two arguments, %3 has no value and stays in the text, while the unused "b" is dropped
    // without an error.
    EXPECT_EQ(AppLocalizations::fill("%1 and %3", {"a", "b"}), "a and %3");
    // A percent sign with no digit after it is ordinary text, so only %1 is replaced.
    EXPECT_EQ(AppLocalizations::fill("50% of %1", {"x"}), "50% of x");
}

// A missing key gives back its own name instead of an empty text or an exception.
TEST(CatalogueTexts, UnknownKeyAnswersItself)
{
    EXPECT_EQ(lookupAppLocalizations(QStringLiteral("de")).text(QStringLiteral("noSuchKey")), "noSuchKey");
}

}  // namespace

// An amount reads the same way in every language, the sign on the figure's left: in Arabic, right to left
// after an Arabic label, "¥" must not end up on the figure's right ("45.00¥"). Judged by where the laid-out
// text puts the sign and the figure's first digit, not by the characters.
TEST(CatalogueTexts, TheCurrencySignStaysLeftOfTheFigureInEveryLanguage)
{
    for (const QString& locale : AppLocalizations::supportedLocales()) {
        SCOPED_TRACE(locale.toStdString());
        const auto l10n = lookupAppLocalizations(locale);
        // Covers both ways an amount reaches the screen: money() joined to a label, and a whole
        // sentence whose template takes the bare figure.
        for (const QString& line : {l10n.text("balance") + QStringLiteral(": ") + l10n.money(QStringLiteral("45.00")),
                                    l10n.format("checkoutNowFromBalance", {QStringLiteral("45.00")})}) {
            SCOPED_TRACE(line.toStdString());
            QTextLayout layout(line);
            QTextOption option;
            // The base direction comes from the language, as the order of the pieces on the row
            // depends on it.
            option.setTextDirection(l10n.layoutDirection());
            layout.setTextOption(option);
            layout.beginLayout();
            QTextLine row = layout.createLine();
            // Wide enough to keep the line on one row; cursorToX below is asked of this row only.
            row.setLineWidth(100000);
            layout.endLayout();
            const int sign = int(line.indexOf(QChar(0x00A5)));
            const int digit = int(line.indexOf(QStringLiteral("45.00")));
            // indexOf gives -1 when the sign or the figure is absent. The assertion then ends the
            // whole test, so later locales go unchecked in that run.
            ASSERT_GE(sign, 0);
            ASSERT_GE(digit, 0);
            EXPECT_LT(row.cursorToX(sign), row.cursorToX(digit)) << "the sign is right of the figure";
        }
    }
}
