#include "shell/kit/GradientDisc.h"

#include <QLinearGradient>
#include <QPainter>

GradientDisc::GradientDisc(QQuickItem* parent) : EffectImageItem(parent) {}

void GradientDisc::setStartColor(const QColor& c)
{
    if (c == m_start)
        return;
    m_start = c;
    invalidatePicture();
    emit colorsChanged();
}

void GradientDisc::setEndColor(const QColor& c)
{
    if (c == m_end)
        return;
    m_end = c;
    invalidatePicture();
    emit colorsChanged();
}

void GradientDisc::setTextureScale(qreal scale)
{
    // Between one texel in eight item units and one per unit: beyond, the disc's own edge would show blocks.
    scale = qBound(0.125, scale, 1.0);
    if (qFuzzyCompare(scale, m_textureScale))
        return;
    m_textureScale = scale;
    invalidatePicture();
    emit textureScaleChanged();
}

QImage GradientDisc::render(const QColor& start, const QColor& end, QSize texels)
{
    if (texels.isEmpty())
        return {};
    QImage image(texels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Interpolated as the scene graph's own rectangle gradient is (colour by colour, then alpha).
    QLinearGradient gradient(0, 0, 0, texels.height());
    gradient.setColorAt(0, start);
    gradient.setColorAt(1, end);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(QRectF(QPointF(0, 0), QSizeF(texels)));
    return image;
}
