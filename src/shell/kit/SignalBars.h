#pragma once

#include <QColor>

#include "shell/kit/EffectImageItem.h"

// Four rising bars of a signal gauge, left to right in every direction, the first `lit` of them full and the
// others faint: the latency pill's bars. One picture for the four, made again only when `lit` or the colour
// changes: four rounded rectangles would keep four pictures of their corners (and a painter each) in every
// tile of a node list.
class SignalBars : public EffectImageItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int lit READ lit WRITE setLit NOTIFY barsChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY barsChanged)
public:
    explicit SignalBars(QQuickItem* parent = nullptr);

    int lit() const { return m_lit; }
    void setLit(int lit);
    QColor color() const { return m_color; }
    void setColor(const QColor& c);

    // The bars' size in item units.
    static constexpr qreal kBarWidth = 3;
    static constexpr qreal kGap = 1.5;
    static constexpr qreal kWidth = 4 * kBarWidth + 3 * kGap;
    static constexpr qreal kHeight = 4 + 3 * 3;
    // The item's width: the bars' to the next whole unit, so that a texel falls on a texel of the screen.
    static constexpr qreal kItemWidth = 17;

    static QImage render(int lit, const QColor& color, QSize texels);

signals:
    void barsChanged();

protected:
    QImage renderPicture(QSize texels) const override { return render(m_lit, m_color, texels); }

private:
    int m_lit = 0;
    QColor m_color = Qt::black;
};
