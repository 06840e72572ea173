/*
 * Chooses a supported locale from the setting and the system's preferences, then swaps the
 * translator installed in the application. The order inside a switch matters: load, install the
 * new, remove the old, update the members, retranslate, and last notify.
 */
#include "shell/l10n/AppLanguage.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

#include "foundation/ServiceSlot.h"

// English is loaded from the start so that current() has a catalogue before any switch, but
// m_installed stays empty.
AppLanguage::AppLanguage() : m_current(lookupAppLocalizations(QStringLiteral("en")))
{
}

AppLanguage::~AppLanguage()
{
    // The application object may already be gone when this one is destroyed at exit.
    if (m_installed && QCoreApplication::instance())
        QCoreApplication::removeTranslator(m_installed.get());
}

AppLanguage& AppLanguage::instance()
{
    return ServiceSlot<AppLanguage>::get();
}

QStringList AppLanguage::systemLanguages() const
{
    return m_systemLanguages.isEmpty() ? QLocale::system().uiLanguages() : m_systemLanguages;
}

QString AppLanguage::resolve(const std::optional<QString>& setting, const QStringList& systemLanguages)
{
    const QStringList& supported = AppLocalizations::supportedLocales();
    if (setting && supported.contains(*setting))
        return *setting;

    QList<LocaleTag> preferred;
    for (const QString& language : systemLanguages)
        preferred.append(LocaleTag::parse(language).canonical());

    std::optional<QString> byLanguage;
    // A region match returns at once at any position, while a language match after the first
    // position is only remembered. "fr-FR", "zh-TW" gives "fr"; "zh", "zh-TW" gives "zh_TW"; "nl",
    // "de" passes over Dutch and gives "de".
    for (qsizetype i = 0; i < preferred.size(); ++i) {
        const LocaleTag& want = preferred[i];
        for (const QString& name : supported) {
            const LocaleTag have = LocaleTag::parse(name);
            if (!have.region.isEmpty() && have.language == want.language && have.region == want.region)
                return name;
        }
        if (!AppLocalizations::isSupported(want))
            continue;
        // A language match on the most preferred language wins at once, unless the next preference
        // is the same language and may still match by region ("zh", "zh-TW").
        const bool nextSameLanguage = i + 1 < preferred.size() && preferred[i + 1].language == want.language;
        if (i == 0 && !nextSameLanguage)
            return want.language;
        if (!byLanguage)
            byLanguage = want.language;
    }
    // The fallback is English only because "en" heads the supported list.
    return byLanguage.value_or(supported.first());
}

void AppLanguage::apply(const std::optional<QString>& setting)
{
    switchTo(resolve(setting, systemLanguages()));
}

bool AppLanguage::switchTo(const QString& localeName)
{
    if (!AppLocalizations::supportedLocales().contains(localeName))
        return false;
    // Without the check of m_installed, a first switch to English would return here and install
    // nothing.
    if (m_installed && localeName == m_current.localeName())
        return true;

    // Loading can throw, so it comes before any change and a failure leaves the present language
    // in force.
    AppLocalizations next = lookupAppLocalizations(localeName);
    std::shared_ptr<QTranslator> previous = m_installed;
    // Install the new translation before removing the old, so no text ever falls back to its id.
    if (QCoreApplication::instance()) {
        QCoreApplication::installTranslator(next.translator().get());
        if (previous && previous != next.translator())
            QCoreApplication::removeTranslator(previous.get());
    }
    m_installed = next.translator();
    m_current = next;
    // The hook runs after m_current is replaced, so bindings it re-evaluates read the new locale.
    if (m_retranslate)
        m_retranslate();
    emit changed();
    return true;
}
