#pragma once

#include <QLocale>
#include <QString>

// A locale as the interface machinery sees it: language, optional script, optional region. Parsed from
// the forms the client meets ("zh_TW" from the settings, "zh-Hant-TW" from the system's language list)
// and compared exactly as written, so "EN" is not English.
struct LocaleTag {
    QString language;
    QString script;   // e.g. "Hant"; empty when absent
    QString region;   // e.g. "TW"; empty when absent

    // "zh", "zh_TW", "zh-Hant-TW", "in_ID", "en_US.UTF-8", "sr@latin": subtags split at '_' or '-';
    // a four-letter subtag is the script, a two-letter or three-digit one the region; encoding and
    // modifier suffixes and any further subtags are dropped.
    static LocaleTag parse(const QString& text);
    static LocaleTag fromQLocale(const QLocale& locale);  // through its BCP 47 name

    // Deprecated language and region subtags replaced by their preferred values ("in" -> "id",
    // "iw" -> "he", "DD" -> "DE"); every other subtag unchanged.
    LocaleTag canonical() const;

    // "language[_Script][_REGION]".
    QString toString() const;

    bool operator==(const LocaleTag&) const = default;
};
