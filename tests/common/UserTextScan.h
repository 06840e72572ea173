#pragma once

#include <QMetaProperty>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVariant>

// What a text a user reads must never carry: the words a failure has inside the client (exception names,
// the engine's stage, a command line and its error output, addresses). Each test feeds such words in
// through its failures and checks every text the screen then shows.
namespace usertext {

// Failure texts as the engine, the system and the libraries write them.
inline QStringList hostileFailures()
{
    return {
        QStringLiteral("ProcessException: Write Windows proxy registry value AutoDetect, exit=1, stderr=ERROR: Access is "
                       "denied. Command: reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings "
                       "stage=running (engine started)"),
        QStringLiteral("Core health check failed or startup timed out. stage=running (engine started)"),
        QStringLiteral("RhttpNetworkException: POST https://leak.example.net/api/v2/query failed: Connection refused"),
        QStringLiteral("CoredFailure: stderr=panic at src/core.rs:12 stage=starting http://127.0.0.1:9/x"),
    };
}

// The leaks found in a text; empty when it is clean.
inline QStringList leaks(const QString& text)
{
    static const QRegularExpression exceptionName(QStringLiteral("\\b[A-Z][A-Za-z]*(Exception|Failure)\\b"));
    static const QRegularExpression url(QStringLiteral("\\b[a-z][a-z0-9+.-]*://"), QRegularExpression::CaseInsensitiveOption);
    QStringList found;
    if (const QRegularExpressionMatch m = exceptionName.match(text); m.hasMatch())
        found << m.captured(0);
    for (const char* word : {"stage=", "Command:", "stderr"})
        if (text.contains(QLatin1String(word), Qt::CaseInsensitive))
            found << QString::fromLatin1(word);
    if (const QRegularExpressionMatch m = url.match(text); m.hasMatch())
        found << m.captured(0);
    return found;
}

// The characters and words of a text a user reads that belong to no language of the interface's locale:
// any script but Latin in English and in the languages that fall back to English (Arabic adds its own),
// and in Chinese any script but Han and Latin, and any lower-case Latin word of three letters or more (the
// words of an English sentence; names such as DNS, TCP, Kaspersky or Wi-Fi are capitalised). Outside text
// shown inside a sentence (a node's name) is taken out by the caller first.
inline QStringList foreignScript(const QString& text, const QString& locale)
{
    const bool chinese = locale.startsWith(QLatin1String("zh"));
    const bool arabic = locale == QLatin1String("ar");
    QStringList found;
    for (const QChar c : text) {
        const QChar::Script script = c.script();
        if (script == QChar::Script_Common || script == QChar::Script_Inherited || script == QChar::Script_Latin)
            continue;
        if ((chinese && script == QChar::Script_Han) || (arabic && script == QChar::Script_Arabic))
            continue;
        if (!found.contains(QString(c)))
            found << QString(c);
    }
    if (chinese) {
        static const QRegularExpression englishWord(QStringLiteral("(?<![A-Za-z])[a-z]{3,}(?![A-Za-z])"));
        for (auto it = englishWord.globalMatch(text); it.hasNext();)
            found << it.next().captured(0);
    }
    return found;
}

// The leaks in every text property of a controller, as "property: leak".
inline QStringList leaksInProperties(const QObject& object)
{
    QStringList found;
    const QMetaObject* meta = object.metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.metaType().id() != QMetaType::QString)
            continue;
        const QString text = property.read(&object).toString();
        for (const QString& leak : leaks(text))
            found << QString::fromLatin1(property.name()) + QStringLiteral(": ") + leak + QStringLiteral(" in \"") + text
                         + QLatin1Char('"');
    }
    return found;
}

}  // namespace usertext
