/*
 * Paints a disc with a conical gradient from a list of colours, which renderPicture converts from
 * QML values before handing them to the static render.
 */
#include "shell/kit/ConicRing.h"

#include <QConicalGradient>
#include <QPainter>

ConicRing::ConicRing(QQuickItem* parent) : EffectImageItem(parent) {}

void ConicRing::setColors(const QVariantList& colors)
{
    if (colors == m_colors)
        return;
    m_colors = colors;
    invalidatePicture();
    emit colorsChanged();
}

QImage ConicRing::render(const QList<QColor>& colors, QSize texels)
{
    if (texels.isEmpty() || colors.isEmpty())
        return {};
    QImage image(texels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QRectF disc(QPointF(0, 0), QSizeF(texels));
    QConicalGradient gradient(disc.center(), 0);
    // Three colours sit at 0, 0.5 and 1; a single one sits at 0, avoiding a division by zero.
    // Positions 0 and 1 meet on the right, so the sweep has no visible seam when the first and
    // last colours match.
    for (qsizetype i = 0; i < colors.size(); ++i)
        gradient.setColorAt(colors.size() > 1 ? double(i) / double(colors.size() - 1) : 0.0, colors.at(i));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(disc);
    return image;
}

QImage ConicRing::renderPicture(QSize texels) const
{
    QList<QColor> colors;
    colors.reserve(m_colors.size());
    // Converts through QVariant, so a colour given as a string such as "#ff0000" works as well as
    // a colour value.
    for (const QVariant& c : m_colors)
        colors.append(c.value<QColor>());
    return render(colors, texels);
}
