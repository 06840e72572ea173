/*
 * Encodes a text into a small image, one pixel per module, and paints that image scaled and
 * centred in the item. Encoding happens when the content changes, so a repaint or a resize reuses
 * the stored matrix.
 */
#include "shell/kit/QrCodeItem.h"

#include <QPainter>

#include <qrencode.h>

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(false); }

void QrCodeItem::setContent(const QString& content)
{
    if (content == m_content)
        return;
    m_content = content;
    // Set before the signal, which also announces the module count read from this matrix.
    m_matrix = encode(content);
    emit contentChanged();
    update();
}

QImage QrCodeItem::encode(const QString& text)
{
    if (text.isEmpty())
        return {};
    const QByteArray utf8 = text.toUtf8();
    // Version 0 lets the library pick the smallest symbol that holds the text at this level; it
    // returns null when it cannot encode it.
    QRcode* code = QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M);
    if (!code)
        return {};
    const int n = code->width;
    QImage image(n, n, QImage::Format_RGB32);
    image.fill(Qt::white);
    // The lowest bit of a data byte tells whether the module is dark; the other bits are masked
    // off.
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (code->data[y * n + x] & 1)
                image.setPixel(x, y, qRgb(0, 0, 0));
    QRcode_free(code);
    return image;
}

void QrCodeItem::paint(QPainter* painter)
{
    painter->fillRect(boundingRect(), Qt::white);
    if (m_matrix.isNull())
        return;
    const int n = m_matrix.width() + 8;  // four modules of quiet zone on each side
    const qreal side = qMin(width(), height());
    // A matrix of 21 modules makes n 29, so a side of 290 gives modules of 10 and a margin of 40.
    const qreal module = side / n;
    const QPointF origin((width() - side) / 2 + 4 * module, (height() - side) / 2 + 4 * module);
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::black);
    // Squares are drawn 0.3 larger so that neighbours overlap and fractional edges leave no pale
    // seams.
    for (int y = 0; y < m_matrix.height(); ++y)
        for (int x = 0; x < m_matrix.width(); ++x)
            if (qGray(m_matrix.pixel(x, y)) < 128)
                painter->drawRect(QRectF(origin.x() + x * module, origin.y() + y * module, module + 0.3, module + 0.3));
}
