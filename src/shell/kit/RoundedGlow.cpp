/*
 * Computes the soft glow of a rounded rectangle texel by texel. The setters store the parameters
 * and invalidate the picture; shape() gathers them with the item's size, and from that the
 * rectangle, the texel scale and the image are derived. These must agree on the clamped corner and
 * on the margin around the item, or the glow would be stretched.
 */
#include "shell/kit/RoundedGlow.h"

#include <algorithm>
#include <vector>

#include <QtMath>

namespace {

double smoothStepTo(double edge, double x)
{
    // An edge of zero would divide by zero, so it becomes a hard step.
    if (edge <= 0)
        return x > 0 ? 1.0 : 0.0;
    const double t = std::clamp(x / edge, 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

double linearStep(double from, double to, double x)
{
    // At a spread of 1 both ends are 0.5; this branch then gives a hard edge instead of dividing
    // by zero.
    if (to <= from)
        return x >= from ? 1.0 : 0.0;
    return std::clamp((x - from) / (to - from), 0.0, 1.0);
}

double clampedCorner(const RoundedGlow::Shape& s)
{
    // A size of 100 by 40 with a glow of 10 allows 30, so a corner of 50 becomes 30. The inner max
    // keeps the upper bound from falling below the lower one, which std::clamp requires.
    const double most = std::min(s.size.width(), s.size.height()) / 2 + s.glowRadius;
    return std::clamp(s.cornerRadius, 0.0, std::max(0.0, most));
}

}  // namespace

RoundedGlow::RoundedGlow(QQuickItem* parent) : EffectImageItem(parent) {}

void RoundedGlow::setGlowRadius(qreal r)
{
    r = std::max<qreal>(0, r);
    // One is added because qFuzzyCompare does not work against zero, a usual value here.
    if (qFuzzyCompare(r + 1, m_glowRadius + 1))
        return;
    m_glowRadius = r;
    invalidatePicture();
    emit glowRadiusChanged();
}

void RoundedGlow::setSpread(qreal s)
{
    s = std::clamp<qreal>(s, 0, 1);
    if (qFuzzyCompare(s + 1, m_spread + 1))
        return;
    m_spread = s;
    invalidatePicture();
    emit spreadChanged();
}

void RoundedGlow::setCornerRadius(qreal r)
{
    if (qFuzzyCompare(r + 1, m_cornerRadius + 1))
        return;
    // Stored as given: its limit depends on the size and the glow radius, which may change later,
    // so it is clamped where it is used.
    m_cornerRadius = r;
    invalidatePicture();
    emit cornerRadiusChanged();
}

void RoundedGlow::setColor(const QColor& c)
{
    if (c == m_color)
        return;
    m_color = c;
    invalidatePicture();
    emit colorChanged();
}

RoundedGlow::Shape RoundedGlow::shape() const { return Shape{size(), m_glowRadius, m_spread, m_cornerRadius, m_color}; }

qreal RoundedGlow::reach(const Shape& s) { return s.glowRadius + clampedCorner(s); }

QRectF RoundedGlow::pictureRect() const
{
    const qreal r = reach(shape());
    return boundingRect().adjusted(-r, -r, r, r);
}

qreal RoundedGlow::pictureScale() const
{
    // The falloff is smooth: about 32 texels across it are as good as one per pixel, and a large glow
    // (the connect button's) then takes a sixteenth of the memory.
    const Shape s = shape();
    const double falloff = (1 - s.spread) * (1 - s.spread) * s.glowRadius + 2 * clampedCorner(s);
    // A falloff of 64 units gives 0.5; one of 200 would give 0.16 and is held at 0.25.
    return falloff <= 32 ? 1.0 : std::max(0.25, 32 / falloff);
}

QImage RoundedGlow::renderPicture(QSize texels) const { return render(shape(), texels); }

QImage RoundedGlow::render(const Shape& s, QSize texels)
{
    if (texels.isEmpty())
        return {};
    const double corner = clampedCorner(s);
    // The same margin as reach() adds on each side, so the image matches pictureRect().
    const double width = s.size.width() + 2 * (s.glowRadius + corner);
    const double height = s.size.height() + 2 * (s.glowRadius + corner);
    if (width <= 0 || height <= 0)
        return {};
    const double inverse = 1 - s.spread;
    // The smooth step runs over this share of the glow's width (and the same length across its height).
    const double relativeX = (inverse * inverse * s.glowRadius + 2 * corner) / width;
    // For a size of 100 by 60, glow 40, corner 10 and no spread, the whole is 200 by 160: the
    // shares are 0.3 and 0.375, both 60 units long.
    const double relativeY = relativeX * width / height;
    const double half = s.spread / 2;

    auto across = [](int n, double relative) {
        std::vector<double> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const double t = (i + 0.5) / n;
            // Distance from the nearer end, taken at texel centres: four texels give 0.125, 0.375,
            // 0.375, 0.125. Each axis is computed once and reused for the whole image.
            v[size_t(i)] = smoothStepTo(relative, 0.5 - std::abs(0.5 - t));
        }
        return v;
    };
    const std::vector<double> ax = across(texels.width(), relativeX);
    const std::vector<double> ay = across(texels.height(), relativeY);

    const QColor c = s.color.toRgb();
    const double a = c.alphaF();
    // Multiplied by alpha here because the image format is premultiplied.
    const double r = c.redF() * a, g = c.greenF() * a, b = c.blueF() * a;
    QImage image(texels, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < texels.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < texels.width(); ++x) {
            // The product of the two axes rounds the corners. A larger spread narrows the ramp:
            // 0.2 maps 0.1 to 0 and 0.9 to 1.
            const double m = linearStep(half, 1 - half, ax[size_t(x)] * ay[size_t(y)]);
            // Squaring makes the outer part fade faster: 0.5 becomes 0.25.
            const double k = m * m;
            line[x] = qRgba(qRound(r * k * 255), qRound(g * k * 255), qRound(b * k * 255), qRound(a * k * 255));
        }
    }
    return image;
}
