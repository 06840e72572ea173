/*
 * Holds the inputs in m_text and m_style and the derived pair in m_type and m_richText; the
 * getters return stored values and do no work. QML writes through the setters, which lead to the
 * private schedule() and rebuild(). The derived pair has no setter, so QML can bind to it but not
 * assign it.
 */
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "screens/store/RichContent.h"

// The model behind RichContent.qml: one provider text with the card's body style in, its kind and the
// rich text to show out. Recomputed when any input changes.
class RichContentDocument : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY inputChanged)
    Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor NOTIFY inputChanged)
    Q_PROPERTY(qreal pixelSize READ pixelSize WRITE setPixelSize NOTIFY inputChanged)
    Q_PROPERTY(qreal lineHeight READ lineHeight WRITE setLineHeight NOTIFY inputChanged)
    Q_PROPERTY(QColor accentColor READ accentColor WRITE setAccentColor NOTIFY inputChanged)
    Q_PROPERTY(bool light READ light WRITE setLight NOTIFY inputChanged)
    Q_PROPERTY(QString fontFamily READ fontFamily WRITE setFontFamily NOTIFY inputChanged)
    Q_PROPERTY(int type READ type NOTIFY outputChanged)  // Type
    Q_PROPERTY(QString richText READ richText NOTIFY outputChanged)
public:
    // The values are taken from RichContentType, so the int that rebuild() stores can be compared
    // with these names in QML without a conversion table.
    enum Type { PlainText = int(RichContentType::plainText), Markdown = int(RichContentType::markdown), Html = int(RichContentType::html) };
    Q_ENUM(Type)

    explicit RichContentDocument(QObject* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    QColor textColor() const { return m_style.textColor; }
    void setTextColor(const QColor& color);
    qreal pixelSize() const { return m_style.pixelSize; }
    void setPixelSize(qreal size);
    qreal lineHeight() const { return m_style.lineHeight; }
    void setLineHeight(qreal height);
    QColor accentColor() const { return m_style.accentColor; }
    void setAccentColor(const QColor& color);
    bool light() const { return m_style.light; }
    void setLight(bool light);
    QString fontFamily() const { return m_style.fontFamily; }
    void setFontFamily(const QString& family);

    int type() const { return m_type; }
    QString richText() const { return m_richText; }

signals:
    // Shared by the seven inputs: a change of one makes bindings on the others re-evaluate too.
    void inputChanged();
    // Emitted after each rebuild, even when type and richText come out the same.
    void outputChanged();

private:
    void schedule();
    void rebuild();

    QString m_text;
    RichContentStyle m_style;
    // Plain with an empty rich text is also what rebuild() gives for an empty text, so a new
    // object is consistent before any setter runs.
    int m_type = PlainText;
    QString m_richText;
};
