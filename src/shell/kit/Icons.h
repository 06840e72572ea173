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
    static Icons* create(QQmlEngine*, QJSEngine*);
    QString family() const { return QStringLiteral("Material Icons"); }
    // The glyph of a name; an unknown name gives the "help" glyph, so a typo shows rather than vanishes.
    Q_INVOKABLE static QString glyph(const QString& name);
    static bool has(const QString& name);
};
