#pragma once

#include <memory>

#include <QLocale>
#include <QString>
#include <QStringList>

#include "shell/l10n/AppLocalizationsTexts.h"
#include "shell/l10n/LocaleTag.h"

class QTranslator;

// The message catalogue of one interface locale: every text of the interface by its key, as C++ reads
// it. QML reads the same texts with qsTrId("<key>") from the translator AppLanguage installs; both come
// from the same compiled translation, so a screen and its controller never disagree.
//
// A language without a text of its own for a key answers the text it falls back to: Traditional
// Chinese the Simplified text, every other language the English one. That choice is made when the
// translations are generated, so a lookup here is a plain read.
//
// Catalogues hold no state of their own: copies are cheap, share one translation per locale and can be
// kept by any number of readers. Read them on the interface thread.
class AppLocalizations : public AppLocalizationsTexts<AppLocalizations> {
public:
    // The locale names of the sixteen catalogues, in the order the interface offers them.
    static const QStringList& supportedLocales();

    // True when the locale's canonical language has a catalogue ("zh_TW" counts through "zh"); the
    // comparison is exact, so "EN" is not supported.
    static bool isSupported(const LocaleTag& locale);
    static bool isSupported(const QString& locale) { return isSupported(LocaleTag::parse(locale)); }
    static bool isSupported(const QLocale& locale) { return isSupported(LocaleTag::fromQLocale(locale)); }

    // The catalogue of the current interface locale (AppLanguage).
    static AppLocalizations of();

    // "en", "zh", "zh_TW", "de", ...: one of supportedLocales().
    QString localeName() const { return m_localeName; }
    bool isRightToLeft() const;
    Qt::LayoutDirection layoutDirection() const { return isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight; }

    // The text of a plain key; an unknown key answers itself, as qsTrId does.
    QString text(const char* key) const;
    QString text(const QString& key) const { return text(key.toUtf8().constData()); }
    // The text of a key with arguments, filled in (integers are passed already written in decimal).
    QString format(const char* key, const QStringList& arguments) const;
    QString format(const QString& key, const QStringList& arguments) const
    {
        return format(key.toUtf8().constData(), arguments);
    }

    // An amount of money as this language writes it: the currency sign placed as the catalogue places it
    // around the figure, which stays one left-to-right unit inside right-to-left text.
    QString money(const QString& figure) const { return format("currencyAmount", QStringList{figure}); }

    // Puts arguments[n-1] where a template says %n, in one pass: an argument that itself contains
    // "%2" is inserted as it stands. A %n without its argument stays as written.
    static QString fill(const QString& templateText, const QStringList& arguments);

    // The compiled translation of this locale, for installing into the application (AppLanguage).
    std::shared_ptr<QTranslator> translator() const { return m_translator; }

    // Path of a locale's compiled translation inside the program's resources.
    static QString resourcePath(const QString& localeName);

private:
    AppLocalizations(QString localeName, std::shared_ptr<QTranslator> translator);
    friend AppLocalizations lookupAppLocalizations(const LocaleTag& locale);

    QString m_localeName;
    std::shared_ptr<QTranslator> m_translator;
};

// Chooses and creates the catalogue of a locale: language "zh" with region "TW" gives Traditional
// Chinese, otherwise the canonical language alone decides (the script never does, so zh_HK and
// zh-Hant are Simplified). Raises UnsupportedLocaleError for a language without a catalogue.
AppLocalizations lookupAppLocalizations(const LocaleTag& locale);
inline AppLocalizations lookupAppLocalizations(const QString& locale)
{
    return lookupAppLocalizations(LocaleTag::parse(locale));
}
inline AppLocalizations lookupAppLocalizations(const QLocale& locale)
{
    return lookupAppLocalizations(LocaleTag::fromQLocale(locale));
}
