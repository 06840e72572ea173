#pragma once

#include <QColor>

#include "shell/kit/EffectImageItem.h"

// A disc filling the circle inscribed in this item, shaded by a linear gradient from `startColor` at its top
// to `endColor` at its bottom: the picture of a fully rounded rectangle with a vertical gradient. A rounded
// rectangle with a gradient is kept by the software renderer as a cached picture at full size; a slowly
// drifting backdrop glow as large as the window then holds megabytes. This one keeps its picture at a
// quarter of the texels, which a gradient this soft loses nothing to, and moves through position, scale
// and opacity without drawing it again. A disc that is only ever seen faint and large (a backdrop glow at a
// tenth of its strength) can keep fewer texels still: `textureScale` is texels per item unit.
class GradientDisc : public EffectImageItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor startColor READ startColor WRITE setStartColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor endColor READ endColor WRITE setEndColor NOTIFY colorsChanged)
    Q_PROPERTY(qreal textureScale READ textureScale WRITE setTextureScale NOTIFY textureScaleChanged)
public:
    explicit GradientDisc(QQuickItem* parent = nullptr);

    QColor startColor() const { return m_start; }
    void setStartColor(const QColor& c);
    QColor endColor() const { return m_end; }
    void setEndColor(const QColor& c);
    qreal textureScale() const { return m_textureScale; }
    void setTextureScale(qreal scale);

    static QImage render(const QColor& start, const QColor& end, QSize texels);

signals:
    void colorsChanged();
    void textureScaleChanged();

protected:
    qreal pictureScale() const override { return m_textureScale; }
    QImage renderPicture(QSize texels) const override { return render(m_start, m_end, texels); }

private:
    QColor m_start = Qt::white;
    QColor m_end = Qt::transparent;
    qreal m_textureScale = 0.5;
};
