#pragma once

#include <QColor>
#include <QVariantList>

#include "shell/kit/EffectImageItem.h"

// A disc filling the circle inscribed in this item, shaded by a conical (sweep) gradient around its centre:
// `colors` spread evenly from the right-hand side, counter-clockwise, back to the start. The picture is
// drawn once for a set of colours and a size; the sweep turns by the item's rotation, which moves the
// picture without drawing the gradient again (a conical gradient costs an arc tangent per pixel, too much to
// pay on every frame of a software-rendered window).
class ConicRing : public EffectImageItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList colors READ colors WRITE setColors NOTIFY colorsChanged)
public:
    explicit ConicRing(QQuickItem* parent = nullptr);

    QVariantList colors() const { return m_colors; }
    void setColors(const QVariantList& colors);

    // The disc's picture with its sweep starting at angle 0 (the positive x axis), as QConicalGradient draws it.
    static QImage render(const QList<QColor>& colors, QSize texels);

signals:
    void colorsChanged();

protected:
    QImage renderPicture(QSize texels) const override;

private:
    QVariantList m_colors;
};
