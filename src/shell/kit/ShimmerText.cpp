/*
 * Builds the picture in two stages: the text is drawn once in white into a cached mask, then each
 * new picture tints a copy of that mask with a horizontal gradient. Changing the text or font
 * drops the mask, while moving or resizing the band keeps it and only asks for a new picture.
 */
#include "shell/kit/ShimmerText.h"

#include <QLinearGradient>
#include <QPainter>

ShimmerText::ShimmerText(QQuickItem* parent) : EffectImageItem(parent) {}

void ShimmerText::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    m_letters = {};
    invalidatePicture();
    emit textChanged();
}

void ShimmerText::setFont(const QFont& font)
{
    if (font == m_font)
        return;
    m_font = font;
    m_letters = {};
    invalidatePicture();
    emit fontChanged();
}

void ShimmerText::setBandStart(qreal s)
{
    // qFuzzyCompare is relative and of little use near zero, so both sides are moved up by 1.
    if (qFuzzyCompare(s + 1, m_bandStart + 1))
        return;
    m_bandStart = s;
    invalidatePicture();
    emit bandChanged();
}

void ShimmerText::setBandWidth(qreal w)
{
    if (qFuzzyCompare(w + 1, m_bandWidth + 1))
        return;
    m_bandWidth = w;
    invalidatePicture();
    emit bandChanged();
}

QImage ShimmerText::renderPicture(QSize texels) const
{
    // The null image left by setText or setFont has size 0 by 0, so it fails this test as a
    // changed picture size does.
    if (m_letters.size() != texels) {
        // Drawn as a Text item draws its first line: from the top left, at the font's ascent.
        m_letters = QImage(texels, QImage::Format_ARGB32_Premultiplied);
        m_letters.fill(Qt::transparent);
        QPainter p(&m_letters);
        p.setRenderHint(QPainter::TextAntialiasing);
        // Text is laid out in item units: 200 texels over a width of 100 scale by 2. The lower
        // bound of 1 avoids dividing by zero.
        p.scale(texels.width() / std::max<qreal>(1, width()), texels.height() / std::max<qreal>(1, height()));
        p.setFont(m_font);
        p.setPen(Qt::white);
        p.drawText(QRectF(0, 0, width(), height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, m_text);
    }
    return render(m_letters, m_bandStart, m_bandWidth);
}

QImage ShimmerText::render(const QImage& letters, qreal bandStart, qreal bandWidth)
{
    if (letters.isNull())
        return {};
    QImage out = letters.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const qreal w = out.width();
    QLinearGradient band(bandStart * w, 0, (bandStart + bandWidth) * w, 0);
    band.setColorAt(0, QColor(255, 255, 255, 0));
    band.setColorAt(0.35, QColor(255, 255, 255, 0x60));
    band.setColorAt(0.5, QColor(255, 255, 255, 0xAA));
    band.setColorAt(0.65, QColor(255, 255, 255, 0x60));
    band.setColorAt(1, QColor(255, 255, 255, 0));
    QPainter p(&out);
    // SourceIn keeps the gradient only in proportion to the alpha already there, so the letters'
    // own colour is lost. A half-covered pixel under the middle stop (0xAA, 170) ends near alpha
    // 85.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), band);
    return out;
}
