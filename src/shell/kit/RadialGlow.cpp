/*
 * Paints a radial gradient into an image for the base class to show as a texture; a new colour
 * invalidates that picture.
 */
#include "shell/kit/RadialGlow.h"

#include <QPainter>
#include <QRadialGradient>

RadialGlow::RadialGlow(QQuickItem* parent) : EffectImageItem(parent) {}

void RadialGlow::setColor(const QColor& c)
{
    if (c == m_color)
        return;
    m_color = c;
    invalidatePicture();
    emit colorChanged();
}

QImage RadialGlow::render(const QColor& color, QSize texels)
{
    if (texels.isEmpty())
        return {};
    QImage image(texels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QPointF centre(texels.width() / 2.0, texels.height() / 2.0);
    // The shorter side sets the radius: 100 by 60 texels give 30. Beyond it the last stop
    // continues, so the corners stay transparent.
    QRadialGradient gradient(centre, std::min(texels.width(), texels.height()) / 2.0);
    QColor half = color;
    // Scaled from the colour's own alpha: 0.8 becomes 0.4 halfway out.
    half.setAlphaF(color.alphaF() / 2);
    QColor none = color;
    none.setAlphaF(0);
    gradient.setColorAt(0, color);
    gradient.setColorAt(0.5, half);
    gradient.setColorAt(1, none);
    QPainter p(&image);
    p.fillRect(image.rect(), gradient);
    return image;
}
