#pragma once

#include <QColor>

#include "shell/kit/EffectImageItem.h"

// A round glow filling the circle inscribed in this item: the colour at the centre, half its strength
// halfway out, nothing at the rim. Its strength, place and size move through the item's opacity,
// position and scale, which leave the picture as it is.
class RadialGlow : public EffectImageItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
public:
    explicit RadialGlow(QQuickItem* parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor& c);

    static QImage render(const QColor& color, QSize texels);

signals:
    void colorChanged();

protected:
    // A gradient this soft loses nothing at half resolution.
    qreal pictureScale() const override { return 0.5; }
    QImage renderPicture(QSize texels) const override { return render(m_color, texels); }

private:
    QColor m_color = Qt::white;
};
