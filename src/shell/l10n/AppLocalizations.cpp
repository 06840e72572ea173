/*
 * Maps a locale to one of the built-in catalogues and answers its texts by key, with numbered
 * placeholders filled in. Translators are loaded on first use and shared through a cache, so
 * making another catalogue object for the same locale is cheap. Lookups go straight to the
 * object's own translator and do not depend on which one the application has installed.
 */
#include "shell/l10n/AppLocalizations.h"

#include <QHash>
#include <QMutex>
#include <QTranslator>

#include "foundation/Errors.h"
#include "shell/l10n/AppLanguage.h"
#include "shell/l10n/UnsupportedLocaleError.h"

namespace {

// The languages with a catalogue, in the order a locale is tested against them.
const QStringList& catalogueLanguages()
{
    // Holds languages only, so "zh_TW" is absent here but present in supportedLocales(). A new
    // language has to be added to both lists and needs its own resource file.
    static const QStringList list = {"ar", "de", "en", "es", "fr", "hi", "id", "ja",
                                     "ko", "pt", "ru", "th", "tr", "vi", "zh"};
    return list;
}

// One loaded translation per locale for the life of the process: catalogues are created often
// (every lookup makes one) and must not reload the file each time.
std::shared_ptr<QTranslator> loadTranslator(const QString& localeName)
{
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<QTranslator>> loaded;
    // Held while the file loads too, so two threads asking for the same locale cannot both load
    // it.
    QMutexLocker lock(&mutex);
    auto it = loaded.find(localeName);
    if (it != loaded.end())
        return *it;
    auto translator = std::make_shared<QTranslator>();
    // A failed load throws before the insert, so it is not cached and the next call tries again.
    if (!translator->load(AppLocalizations::resourcePath(localeName)))
        throw StateError("The message catalogue of \"" + localeName + "\" is not built into the program");
    loaded.insert(localeName, translator);
    return translator;
}

}  // namespace

AppLocalizations::AppLocalizations(QString localeName, std::shared_ptr<QTranslator> translator)
    : m_localeName(std::move(localeName)), m_translator(std::move(translator))
{
}

const QStringList& AppLocalizations::supportedLocales()
{
    // "en" must stay first: AppLanguage::resolve falls back to the first entry.
    static const QStringList list = {"en", "zh", "zh_TW", "ja", "ko", "ru", "hi", "es",
                                     "pt", "fr", "de", "ar", "tr", "vi", "th", "id"};
    return list;
}

bool AppLocalizations::isSupported(const LocaleTag& locale)
{
    // The region plays no part, so "de-AT" is supported through "de".
    return catalogueLanguages().contains(locale.canonical().language);
}

AppLocalizations AppLocalizations::of()
{
    // Returned by value, so a caller that keeps it stays with this language after a later switch.
    return AppLanguage::instance().current();
}

bool AppLocalizations::isRightToLeft() const
{
    return m_localeName == QLatin1String("ar");
}

QString AppLocalizations::resourcePath(const QString& localeName)
{
    return QStringLiteral(":/i18n/vabrix_%1.qm").arg(localeName);
}

QString AppLocalizations::text(const char* key) const
{
    // Id-based translations are stored without a context; the id is the key.
    QString value = m_translator->translate("", key);
    // A missing or empty translation shows its key instead of a blank.
    return value.isEmpty() ? QString::fromUtf8(key) : value;
}

QString AppLocalizations::format(const char* key, const QStringList& arguments) const
{
    return fill(text(key), arguments);
}

QString AppLocalizations::fill(const QString& templateText, const QStringList& arguments)
{
    // One pass over the template, so a "%1" inside an argument is copied as plain text and not
    // filled again, as chained QString::arg calls could do. "%2 of %1" with "9" and "3" gives "3
    // of 9".
    QString out;
    out.reserve(templateText.size() + 16 * arguments.size());
    const qsizetype n = templateText.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = templateText[i];
        if (c == '%' && i + 1 < n && templateText[i + 1] >= '1' && templateText[i + 1] <= '9') {
            qsizetype j = i + 1;
            int index = 0;
            // Stops once the index reaches 10, so at most two digits are read: "%123" means
            // argument 12 followed by a plain "3".
            while (j < n && templateText[j].isDigit() && index < 10) {
                index = index * 10 + templateText[j].digitValue();
                ++j;
            }
            // A number beyond the arguments is left as written: the "%" is copied below and its
            // digits follow as ordinary characters.
            if (index >= 1 && index <= arguments.size()) {
                out += arguments[index - 1];
                // Set to the last digit, because the loop's own increment then moves past it.
                i = j - 1;
                continue;
            }
        }
        out += c;
    }
    return out;
}

AppLocalizations lookupAppLocalizations(const LocaleTag& locale)
{
    const LocaleTag tag = locale.canonical();
    QString name;
    // Taiwan has to be tested before the language list, which contains "zh" and would give the
    // general Chinese catalogue. "zh-HK" does end there.
    if (tag.language == QLatin1String("zh") && tag.region == QLatin1String("TW"))
        name = QStringLiteral("zh_TW");
    else if (catalogueLanguages().contains(tag.language))
        name = tag.language;
    else
        throw UnsupportedLocaleError(
            "AppLocalizations.delegate failed to load unsupported locale \"" + tag.toString()
            + "\". This is likely an issue with the message catalogue generator. Please report it "
              "with a reproducible sample.");
    return AppLocalizations(name, loadTranslator(name));
}
