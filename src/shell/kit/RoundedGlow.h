#pragma once

#include <QColor>

#include "shell/kit/EffectImageItem.h"

// A soft glow around a rounded rectangle the size of this item: strongest over the rectangle, fading to
// nothing glowRadius + cornerRadius beyond its edges. spread (0..1) firms the glow near the edges. The
// falloff is the one the kit's glows have always had (a product of two smooth steps across the glow's
// area), so a button looks as it did.
class RoundedGlow : public EffectImageItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal glowRadius READ glowRadius WRITE setGlowRadius NOTIFY glowRadiusChanged)
    Q_PROPERTY(qreal spread READ spread WRITE setSpread NOTIFY spreadChanged)
    Q_PROPERTY(qreal cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY cornerRadiusChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
public:
    explicit RoundedGlow(QQuickItem* parent = nullptr);

    qreal glowRadius() const { return m_glowRadius; }
    void setGlowRadius(qreal r);
    qreal spread() const { return m_spread; }
    void setSpread(qreal s);
    qreal cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(qreal r);
    QColor color() const { return m_color; }
    void setColor(const QColor& c);

    struct Shape {
        QSizeF size;          // the rectangle
        qreal glowRadius = 0;
        qreal spread = 0;
        qreal cornerRadius = 0;
        QColor color;
    };
    // How far the glow reaches beyond each edge of the rectangle.
    static qreal reach(const Shape& shape);
    // The glow over the rectangle grown by reach() on every side, at texels size.
    static QImage render(const Shape& shape, QSize texels);

signals:
    void glowRadiusChanged();
    void spreadChanged();
    void cornerRadiusChanged();
    void colorChanged();

protected:
    QRectF pictureRect() const override;
    qreal pictureScale() const override;
    QImage renderPicture(QSize texels) const override;

private:
    Shape shape() const;

    qreal m_glowRadius = 0;
    qreal m_spread = 0;
    qreal m_cornerRadius = 0;
    QColor m_color = Qt::white;
};
