#pragma once

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include "common/TestSupport.h"
#include "foundation/Json.h"

// The message catalogue source, read independently of the generator, so the tests compare what the
// program answers with what the catalogue says.
struct CatalogueEntry {
    QString key;
    QString kind;
    QStringList argNames;
    QHash<QString, QString> texts;

    // The text a locale shows: its own, else Traditional -> Simplified -> English, else English.
    QString expected(const QString& locale) const
    {
        if (texts.contains(locale))
            return texts.value(locale);
        if (locale == "zh_TW" && texts.contains("zh"))
            return texts.value("zh");
        return texts.value("en");
    }
};

inline const QList<CatalogueEntry>& catalogueEntries()
{
    static const QList<CatalogueEntry> entries = [] {
        QFile f(sourceDir() + "/src/shell/l10n/catalogue/messages.json");
        if (!f.open(QIODevice::ReadOnly))
            return QList<CatalogueEntry>{};
        const auto doc = json::parse(f.readAll());
        QList<CatalogueEntry> out;
        if (!doc)
            return out;
        for (const auto& m : (*doc)["messages"]) {
            CatalogueEntry e;
            e.key = json::qstr(m.at("key").get<std::string>());
            e.kind = json::qstr(m.at("kind").get<std::string>());
            if (m.contains("args"))
                for (const auto& a : m["args"])
                    e.argNames << json::qstr(a.at("name").get<std::string>());
            for (const auto& [lang, text] : m.at("text").items())
                e.texts.insert(json::qstr(lang), json::qstr(text.get<std::string>()));
            out << e;
        }
        return out;
    }();
    return entries;
}

// A value that cannot occur in any text, to find where an argument landed.
inline QString argumentMarker(int index)
{
    return QStringLiteral("\u27e6arg%1\u27e7").arg(index);
}

// The catalogue's {name} template with the markers put in.
inline QString withMarkers(const CatalogueEntry& e, const QString& text)
{
    QString out = text;
    for (int i = 0; i < e.argNames.size(); ++i)
        out.replace("{" + e.argNames[i] + "}", argumentMarker(i));
    return out;
}

inline const QStringList& otherLanguages()
{
    static const QStringList list = {"ar", "de", "es", "fr", "hi", "id", "ja",
                                     "ko", "pt", "ru", "th", "tr", "vi"};
    return list;
}
