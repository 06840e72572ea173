#pragma once

#include <QFont>
#include <QImage>
#include <QString>

#include "shell/kit/EffectImageItem.h"

// A band of white light seen only through the letters of a text: laid over the same text drawn at the
// same place, it sweeps across it as bandStart moves. bandStart and bandWidth are shares of the item's
// width; the band brightens towards its middle and is clear at both ends.
class ShimmerText : public EffectImageItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(qreal bandStart READ bandStart WRITE setBandStart NOTIFY bandChanged)
    Q_PROPERTY(qreal bandWidth READ bandWidth WRITE setBandWidth NOTIFY bandChanged)
public:
    explicit ShimmerText(QQuickItem* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    QFont font() const { return m_font; }
    void setFont(const QFont& font);
    qreal bandStart() const { return m_bandStart; }
    void setBandStart(qreal s);
    qreal bandWidth() const { return m_bandWidth; }
    void setBandWidth(qreal w);

    // The band where the letters' coverage is: letters is the text drawn (any colour) on transparent.
    static QImage render(const QImage& letters, qreal bandStart, qreal bandWidth);

signals:
    void textChanged();
    void fontChanged();
    void bandChanged();

protected:
    QImage renderPicture(QSize texels) const override;

private:
    QString m_text;
    QFont m_font;
    qreal m_bandStart = 0;
    qreal m_bandWidth = 0.5;
    // The letters at the last picture's size: the band moves every frame, the letters stay.
    mutable QImage m_letters;
};
