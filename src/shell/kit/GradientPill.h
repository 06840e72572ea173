#pragma once

#include <QColor>

#include "shell/kit/EffectImageItem.h"

// A pill (a rectangle whose ends are half circles) filling this item, shaded by a linear gradient from
// `startColor` at its top left corner to `endColor` at its bottom right: the selected mode chip's fill. A
// rectangle's own gradient runs only along one axis, and a path shape would bring the shapes module (a
// plugin and a library) into the process for one fill. Drawn once for a pair of colours and a size.
class GradientPill : public EffectImageItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor startColor READ startColor WRITE setStartColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor endColor READ endColor WRITE setEndColor NOTIFY colorsChanged)
public:
    explicit GradientPill(QQuickItem* parent = nullptr);

    QColor startColor() const { return m_start; }
    void setStartColor(const QColor& c);
    QColor endColor() const { return m_end; }
    void setEndColor(const QColor& c);

    static QImage render(const QColor& start, const QColor& end, QSize texels);

signals:
    void colorsChanged();

protected:
    QImage renderPicture(QSize texels) const override { return render(m_start, m_end, texels); }

private:
    QColor m_start = Qt::white;
    QColor m_end = Qt::white;
};
