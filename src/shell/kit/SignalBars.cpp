/*
 * Draws the gauge into one image in item units scaled to the texels asked for. The setters ignore
 * an unchanged value, so a new picture is requested only when the result would differ.
 */
#include "shell/kit/SignalBars.h"

#include <QPainter>

SignalBars::SignalBars(QQuickItem* parent) : EffectImageItem(parent)
{
    setImplicitWidth(kItemWidth);
    setImplicitHeight(kHeight);
}

void SignalBars::setLit(int lit)
{
    if (lit == m_lit)
        return;
    m_lit = lit;
    invalidatePicture();
    emit barsChanged();
}

void SignalBars::setColor(const QColor& c)
{
    if (c == m_color)
        return;
    m_color = c;
    invalidatePicture();
    emit barsChanged();
}

QImage SignalBars::render(int lit, const QColor& color, QSize texels)
{
    if (texels.isEmpty())
        return {};
    QImage image(texels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(texels.width() / kItemWidth, texels.height() / kHeight);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 4; ++i) {
        QColor bar = color;
        // With lit at 2, bars 0 and 1 keep the colour's alpha and bars 2 and 3 get a fifth of it.
        // Zero or less fades all four, 4 or more none.
        if (i >= lit)
            bar.setAlphaF(bar.alphaF() * 0.2f);
        p.setBrush(bar);
        // Heights run 4, 7, 10, 13; the last equals kHeight, and subtracting h puts every bar on
        // the bottom edge.
        const qreal h = 4 + 3 * i;
        p.drawRoundedRect(QRectF(i * (kBarWidth + kGap), kHeight - h, kBarWidth, h), 1, 1);
    }
    return image;
}
