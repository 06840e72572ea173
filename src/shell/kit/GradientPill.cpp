/*
 * Paints a pill with a diagonal gradient into an image, which the base class shows as a texture. A
 * setter that meets a new colour stores it, invalidates the picture and then signals; an equal
 * colour costs no repaint.
 */
#include "shell/kit/GradientPill.h"

#include <algorithm>

#include <QLinearGradient>
#include <QPainter>

GradientPill::GradientPill(QQuickItem* parent) : EffectImageItem(parent) {}

void GradientPill::setStartColor(const QColor& c)
{
    if (c == m_start)
        return;
    m_start = c;
    invalidatePicture();
    emit colorsChanged();
}

void GradientPill::setEndColor(const QColor& c)
{
    if (c == m_end)
        return;
    m_end = c;
    invalidatePicture();
    emit colorsChanged();
}

QImage GradientPill::render(const QColor& start, const QColor& end, QSize texels)
{
    if (texels.isEmpty())
        return {};
    QImage image(texels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and those outside the rounded ends are not painted.
    image.fill(Qt::transparent);
    const QRectF pill(QPointF(0, 0), QSizeF(texels));
    QLinearGradient gradient(pill.topLeft(), pill.bottomRight());
    gradient.setColorAt(0, start);
    gradient.setColorAt(1, end);
    // Half the shorter side makes the ends half circles: 80 by 20 texels give a radius of 10.
    const qreal radius = std::min(pill.width(), pill.height()) / 2;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRoundedRect(pill, radius, radius);
    return image;
}
