/*
 * Draws a round-capped arc into a transparent image from the item's size and five properties. The
 * setters store a new value, invalidate the picture and then signal, so a handler reads the new
 * value; renderPicture passes the fields to the static render, which depends on its arguments
 * alone.
 */
#include "shell/kit/ArcStroke.h"

#include <algorithm>

#include <QPainter>
#include <QtMath>

ArcStroke::ArcStroke(QQuickItem* parent) : EffectImageItem(parent) {}

void ArcStroke::setColor(const QColor& c)
{
    if (c == m_color)
        return;
    m_color = c;
    invalidatePicture();
    emit arcChanged();
}

void ArcStroke::change(qreal& field, qreal value)
{
    // The comparison is relative, so rounding noise does not cost a new picture, while a step away
    // from exactly 0 counts as a change.
    if (qFuzzyCompare(field, value))
        return;
    field = value;
    invalidatePicture();
    emit arcChanged();
}

void ArcStroke::setStrokeWidth(qreal w) { change(m_strokeWidth, std::max<qreal>(0, w)); }
void ArcStroke::setInset(qreal inset) { change(m_inset, inset); }
void ArcStroke::setStartAngle(qreal degrees) { change(m_startAngle, degrees); }
void ArcStroke::setSweepAngle(qreal degrees) { change(m_sweepAngle, degrees); }

QRectF ArcStroke::pictureRect() const
{
    // The stroke's outer edge plus a texel of antialiasing, wherever it lies past the item.
    const qreal reach = std::max<qreal>(0, m_strokeWidth / 2 - m_inset) + 1;
    // A stroke of 6 with an inset of 1 gives 3 - 1 + 1, so the picture extends 3 units past each
    // side.
    return boundingRect().adjusted(-reach, -reach, reach, reach);
}

QImage ArcStroke::render(const QColor& color, qreal strokeWidth, qreal inset, qreal startAngle, qreal sweepAngle,
                         QSizeF size, QRectF area, QSize texels)
{
    if (texels.isEmpty() || area.isEmpty())
        return {};
    QImage image(texels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const qreal radius = std::min(size.width(), size.height()) / 2 - inset;
    // An arc with nothing to show still yields a clear image of the requested size, unlike the
    // null image for an empty size above.
    if (radius <= 0 || strokeWidth <= 0 || color.alpha() == 0)
        return image;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(texels.width() / area.width(), texels.height() / area.height());
    // Set after the scale, the shift acts on points first, in item units: with a 26-unit area
    // starting at (-1, -1) on 52 texels, item point (0, 0) lands on texel (2, 2).
    p.translate(-area.topLeft());
    QPen pen(color, strokeWidth);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QPointF centre(size.width() / 2, size.height() / 2);
    // The painter counts angles counter-clockwise in sixteenths of a degree.
    p.drawArc(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), qRound(-startAngle * 16),
              qRound(-sweepAngle * 16));
    return image;
}

QImage ArcStroke::renderPicture(QSize texels) const
{
    return render(m_color, m_strokeWidth, m_inset, m_startAngle, m_sweepAngle, size(), pictureRect(), texels);
}
