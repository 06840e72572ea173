#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// The one table from icon names to code points of the Material Icons font the views draw icons with.
class Icons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString family READ family CONSTANT)
public:
    // The engine makes its singleton with this constructor (a default constructor wins over create() in this
    // toolkit version); it names the icon font's TrueType file to the font database, as preferTrueTypeFont().
    explicit Icons(QObject* parent = nullptr);
    // Names the icon font's TrueType file to the font database, once per process. A host calls it before
    // its first text is laid out (the font database starts anew when a font is named).
    static void preferTrueTypeFont();
    static Icons* create(QQmlEngine*, QJSEngine*);
    QString family() const { return QStringLiteral("Material Icons"); }
    // The glyph of a name; an unknown name gives the "help" glyph, so a typo shows rather than vanishes.
    Q_INVOKABLE static QString glyph(const QString& name);
    static bool has(const QString& name);
};
