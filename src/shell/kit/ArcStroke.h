#pragma once

#include <QColor>

#include "shell/kit/EffectImageItem.h"

// An open arc stroked with round caps around the centre of this item: the spinners' and the connect
// button's progress arcs. Angles are in degrees, clockwise from three o'clock; the arc's radius is half the
// item's smaller side less `inset`, and a stroke wider than twice the inset reaches past the item. The
// picture is drawn once for a colour, a size and an arc, and turns with the item's rotation; a path shape
// would bring the shapes module (a plugin and a library) into the process for three arcs.
class ArcStroke : public EffectImageItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY arcChanged)
    Q_PROPERTY(qreal strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY arcChanged)
    Q_PROPERTY(qreal inset READ inset WRITE setInset NOTIFY arcChanged)
    Q_PROPERTY(qreal startAngle READ startAngle WRITE setStartAngle NOTIFY arcChanged)
    Q_PROPERTY(qreal sweepAngle READ sweepAngle WRITE setSweepAngle NOTIFY arcChanged)
public:
    explicit ArcStroke(QQuickItem* parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor& c);
    qreal strokeWidth() const { return m_strokeWidth; }
    void setStrokeWidth(qreal w);
    qreal inset() const { return m_inset; }
    void setInset(qreal inset);
    qreal startAngle() const { return m_startAngle; }
    void setStartAngle(qreal degrees);
    qreal sweepAngle() const { return m_sweepAngle; }
    void setSweepAngle(qreal degrees);

    // The arc drawn into `texels` texels showing `area` of the item's coordinates, for an item of `size`.
    static QImage render(const QColor& color, qreal strokeWidth, qreal inset, qreal startAngle, qreal sweepAngle,
                         QSizeF size, QRectF area, QSize texels);

signals:
    void arcChanged();

protected:
    QRectF pictureRect() const override;
    QImage renderPicture(QSize texels) const override;

private:
    void change(qreal& field, qreal value);

    QColor m_color = Qt::black;
    qreal m_strokeWidth = 2;
    qreal m_inset = 1;
    qreal m_startAngle = 0;
    qreal m_sweepAngle = 360;
};
