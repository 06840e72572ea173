/*
 * Turns the settings' language code into a locale or a usable code, both judged against one list.
 * effectiveCode tries the setting through resolveLocale first, then the system's languages in
 * their order.
 */
#include "shell/app/RootLocale.h"

namespace RootLocale {

const QStringList& supportedCodes()
{
    static const QStringList codes{"en", "zh", "zh_TW", "ja", "ko", "ru", "hi", "es",
                                   "pt", "fr", "de", "ar", "tr", "vi", "th", "id"};
    return codes;
}

std::optional<QLocale> resolveLocale(const std::optional<QString>& language)
{
    if (!language)
        return std::nullopt;
    for (const QString& code : supportedCodes()) {
        if (code != *language)
            continue;
        if (code == QLatin1String("zh_TW"))
            return QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan);
        return QLocale(code);
    }
    return std::nullopt;
}

QString effectiveCode(const std::optional<QString>& language, const QStringList& systemLanguages)
{
    if (resolveLocale(language))
        return *language;
    for (const QString& name : systemLanguages) {
        const QString normal = QString(name).replace(QLatin1Char('-'), QLatin1Char('_'));
        // Must precede the cut below, which would reduce "zh_TW" to "zh". "zh-Hant-HK" matches
        // here, while "zh-HK" has neither prefix and ends as "zh".
        if (normal.startsWith(QLatin1String("zh_TW")) || normal.startsWith(QLatin1String("zh_Hant")))
            return QStringLiteral("zh_TW");
        const QString lang = normal.section(QLatin1Char('_'), 0, 0);
        // An unsupported language only moves on to the next: "nl-NL", "fr-CA" gives "fr".
        if (supportedCodes().contains(lang))
            return lang;
    }
    return QStringLiteral("en");
}

bool isRightToLeft(const QString& code) { return code == QLatin1String("ar"); }

}  // namespace RootLocale
