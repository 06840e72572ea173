// The kit's glows and the splash's shimmer draw under the scene graph backend the client meets offscreen
// (software, where a ShaderEffect draws nothing) as well as under a GPU one: each is looked for in a grab of
// a real window.
#include <gtest/gtest.h>

#include <cmath>

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

struct KitEffectsTest : ::testing::Test {
    QQmlEngine engine;

    // The scene (a QML item of 300 x 160) in a window of its own, grabbed once it has been drawn.
    QImage grab(const QByteArray& qml)
    {
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData(qml, QUrl::fromLocalFile(QDir::tempPath() + QStringLiteral("/KitEffectsScene.qml")));
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
        std::unique_ptr<QObject> object(component.create());
        auto* item = qobject_cast<QQuickItem*>(object.get());
        if (!item)
            return {};
        QQuickWindow window;
        window.resize(300, 160);
        item->setParentItem(window.contentItem());
        window.show();
        QImage image = window.grabWindow();
        item->setParentItem(nullptr);
        return image.convertToFormat(QImage::Format_RGB32);
    }
};

int difference(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

}  // namespace

TEST_F(KitEffectsTest, PrimaryButtonGlowsJustOutsideItsFaceAndNotFarAway)
{
    const QImage image = grab(R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    width: 300; height: 160; color: "white"
    GlassButton { x: 50; y: 56; width: 200; height: 48; text: "Go" }
})");
    ASSERT_FALSE(image.isNull());
    const QRgb white = qRgb(255, 255, 255);
    // Two pixels past the face, above and below alike; twenty-four past it the glow is spent.
    EXPECT_GT(difference(image.pixel(150, 56 + 48 + 2), white), 12);
    EXPECT_GT(difference(image.pixel(150, 56 - 3), white), 12);
    EXPECT_LE(difference(image.pixel(150, 56 + 48 + 2), image.pixel(150, 56 - 3)), 12);
    EXPECT_EQ(image.pixel(150, 56 + 48 + 24), white);
    EXPECT_EQ(image.pixel(10, 80), white);
}

TEST_F(KitEffectsTest, RadialGlowFadesFromItsCentreToNothingAtItsRim)
{
    const QImage image = grab(R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    width: 300; height: 160; color: "black"
    RadialGlow { x: 70; y: 0; width: 160; height: 160; color: Qt.rgba(1, 1, 1, 0.8) }
})");
    ASSERT_FALSE(image.isNull());
    const int centre = qGray(image.pixel(150, 80));
    const int half = qGray(image.pixel(150 + 40, 80));  // halfway out
    EXPECT_NEAR(centre, 204, 12);
    EXPECT_NEAR(half, 102, 12);
    EXPECT_LE(qGray(image.pixel(150 + 79, 80)), 6);
    EXPECT_EQ(qGray(image.pixel(150 + 60, 80 + 60)), 0);  // beyond the rim, inside the item's square
}

// The backdrop's glows were rounded rectangles with a vertical gradient; the disc that replaced them (a
// picture of a quarter of the texels) must look the same at the glows' own strength (opacity 0.14 at most):
// away from the rim within a few levels, at the rim within the softening of its edge (the rectangle's edge
// is not smoothed, the disc's is), and nothing outside it; so must the faint sign-in glows' discs, which keep
// a quarter of the texels per unit.
TEST_F(KitEffectsTest, GradientDiscLooksLikeTheRoundRectangleWithTheSameGradient)
{
    const char* scene = R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    width: 300; height: 160; color: "black"
    %1
})";
    struct Case { const char* name; const char* start; const char* end; };
    const Case cases[] = {
        {"fading down", "Qt.rgba(0.4, 0.5, 1, 1)", "'transparent'"},
        {"rising up", "'transparent'", "Qt.rgba(1, 0.6, 0.2, 0.9)"},
    };
    // The rim's softening reaches a little over a texel's width to either side: three units at the default
    // scale (two units a texel), five at a quarter (four).
    struct Scale { const char* property; double rim; };
    const Scale scales[] = {{"", 3}, {"; textureScale: 0.25", 5}};
    for (const Case& c : cases)
    for (const Scale& scale : scales) {
        SCOPED_TRACE(std::string(c.name) + scale.property);
        const QString rectangle = QStringLiteral(
            "Rectangle { x: 70; y: 0; width: 160; height: 160; radius: 80; opacity: 0.14\n"
            " gradient: Gradient { GradientStop { position: 0; color: %1 } GradientStop { position: 1; color: %2 } } }")
            .arg(c.start, c.end);
        const QString disc = QStringLiteral("GradientDisc { x: 70; y: 0; width: 160; height: 160; opacity: 0.14; startColor: %1; endColor: %2%3 }")
            .arg(c.start, c.end, QLatin1String(scale.property));
        const QImage before = grab(QByteArray(scene).replace("%1", rectangle.toUtf8()));
        const QImage after = grab(QByteArray(scene).replace("%1", disc.toUtf8()));
        ASSERT_FALSE(before.isNull());
        ASSERT_FALSE(after.isNull());
        int worstInside = 0, worstRim = 0, worstOutside = 0;
        for (int y = 0; y < 160; ++y)
            for (int x = 0; x < 300; ++x) {
                const double r = std::hypot(x + 0.5 - 150, y + 0.5 - 80);
                const int d = difference(before.pixel(x, y), after.pixel(x, y));
                if (r < 80 - scale.rim)
                    worstInside = std::max(worstInside, d);
                else if (r < 80 + scale.rim)
                    worstRim = std::max(worstRim, d);
                else
                    worstOutside = std::max(worstOutside, d);
            }
        EXPECT_LE(worstInside, 6);
        EXPECT_LE(worstRim, 60);
        EXPECT_EQ(worstOutside, 0);
    }
}

TEST_F(KitEffectsTest, ShimmerLightsTheLettersUnderItsBandAndNothingElse)
{
    // Letters 240 wide from x = 20; a band over the left half lights x 20..140 at most.
    const char* scene = R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    width: 300; height: 160; color: "black"
    Item {
        x: 20; y: 40; width: 240; height: base.implicitHeight
        Text { id: base; text: "IIIIIIIIIIIIIIII"; font.pixelSize: 52; font.bold: true; color: "#404040" }
        ShimmerText { anchors.fill: parent; text: base.text; font: base.font; bandStart: %1; bandWidth: 0.5 }
    }
})";
    const QImage dark = grab(QByteArray(scene).replace("%1", "2"));  // the band beyond the letters
    const QImage lit = grab(QByteArray(scene).replace("%1", "0"));
    ASSERT_FALSE(dark.isNull());
    ASSERT_FALSE(lit.isNull());
    // Background two pixels or more from any letter.
    auto clear = [&](int x, int y) {
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
                if (dark.valid(x + dx, y + dy) && qGray(dark.pixel(x + dx, y + dy)) != 0)
                    return false;
        return true;
    };
    int brighter = 0, backgroundLit = 0, beyondBandChanged = 0;
    for (int y = 0; y < dark.height(); ++y) {
        for (int x = 0; x < dark.width(); ++x) {
            const QRgb before = dark.pixel(x, y), after = lit.pixel(x, y);
            if (clear(x, y))
                backgroundLit += after != before;
            else if (x >= 20 + 120)
                beyondBandChanged += after != before;
            else
                brighter += qGray(after) > qGray(before) + 20;
        }
    }
    EXPECT_GT(brighter, 100);
    EXPECT_EQ(backgroundLit, 0);
    EXPECT_EQ(beyondBandChanged, 0);
}

TEST_F(KitEffectsTest, AFrostedCardLoadsItsBlurOnlyOnceItHasABackdrop)
{
    engine.addImportPath(QStringLiteral("qrc:/"));
    QList<QQmlError> warnings;
    QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError>& w) { warnings << w; });
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    width: 300; height: 160; color: "white"
    property alias card: card
    Rectangle { id: scenery; anchors.fill: parent; color: "#3366CC" }
    GlassCard { id: card; x: 40; y: 30; width: 200; height: 100 }
    function frost() { card.backdrop = scenery }
})", QUrl::fromLocalFile(QDir::tempPath() + QStringLiteral("/KitEffectsScene.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root);
    auto loaderStatus = [&] {
        for (QObject* o : root->findChildren<QObject*>())
            if (QByteArray(o->metaObject()->className()) == "QQuickLoader")
                return o->property("status").toInt();
        return -1;
    };
    EXPECT_EQ(loaderStatus(), 0);  // Null: nothing loaded without a backdrop
    QMetaObject::invokeMethod(root.get(), "frost");
    EXPECT_EQ(loaderStatus(), 1);  // Ready
    EXPECT_TRUE(warnings.isEmpty()) << warnings.first().toString().toStdString();
}

// The connect button's ring was a Quick Shapes disc filled with a conical gradient, drawn again on every
// frame; the ring that replaced it is one picture turned by its rotation. At any turn it must look like the
// shape with the gradient turned as far (a conical gradient's angle runs counter-clockwise, an item's
// rotation clockwise): away from the rim within a few levels, nothing outside it.
TEST_F(KitEffectsTest, ConicRingTurnedByItsRotationLooksLikeTheShapeWithTheTurnedGradient)
{
    const char* scene = R"(
import QtQuick
import QtQuick.Shapes
import Vabrix.Kit
Rectangle {
    width: 300; height: 160; color: "black"
    %1
})";
    for (const double turn : {0.0, 0.25, 0.6}) {
        SCOPED_TRACE(turn);
        const QString shape = QStringLiteral(
            "Shape { x: 70; y: 0; width: 160; height: 160\n"
            " ShapePath { strokeWidth: 0; strokeColor: 'transparent'\n"
            "  fillGradient: ConicalGradient { centerX: 80; centerY: 80; angle: %1\n"
            "   GradientStop { position: 0.0; color: '#8B5CF6' } GradientStop { position: 0.333333; color: '#06B6D4' }\n"
            "   GradientStop { position: 0.666667; color: '#F472B6' } GradientStop { position: 1.0; color: '#8B5CF6' } }\n"
            "  PathAngleArc { centerX: 80; centerY: 80; radiusX: 80; radiusY: 80; startAngle: 0; sweepAngle: 360 } } }")
            .arg(-turn * 360);
        const QString ring = QStringLiteral(
            "ConicRing { x: 70; y: 0; width: 160; height: 160; rotation: %1\n"
            " colors: ['#8B5CF6', '#06B6D4', '#F472B6', '#8B5CF6'] }").arg(turn * 360);
        const QImage before = grab(QByteArray(scene).replace("%1", shape.toUtf8()));
        const QImage after = grab(QByteArray(scene).replace("%1", ring.toUtf8()));
        ASSERT_FALSE(before.isNull());
        ASSERT_FALSE(after.isNull());
        int worstInside = 0, worstOutside = 0;
        for (int y = 0; y < 160; ++y)
            for (int x = 0; x < 300; ++x) {
                const double r = std::hypot(x + 0.5 - 150, y + 0.5 - 80);
                const int d = difference(before.pixel(x, y), after.pixel(x, y));
                if (r > 4 && r < 77)  // the centre, where every colour meets, aside
                    worstInside = std::max(worstInside, d);
                else if (r > 82)
                    worstOutside = std::max(worstOutside, d);
            }
        EXPECT_LE(worstInside, 24);
        EXPECT_EQ(worstOutside, 0);
    }
}

// A new state's colours draw a new picture: the ring of a live window shows them at its next frame.
TEST_F(KitEffectsTest, ConicRingShowsNewColoursAtTheNextFrame)
{
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    width: 300; height: 160; color: "black"
    property bool connected: false
    ConicRing {
        x: 70; y: 0; width: 160; height: 160
        colors: parent.connected ? ['#10B981', '#06B6D4', '#14B8A6', '#10B981'] : ['#8B5CF6', '#06B6D4', '#F472B6', '#8B5CF6']
    }
})", QUrl::fromLocalFile(QDir::tempPath() + QStringLiteral("/KitEffectsScene.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QObject> object(component.create());
    auto* item = qobject_cast<QQuickItem*>(object.get());
    ASSERT_TRUE(item);
    QQuickWindow window;
    window.resize(300, 160);
    item->setParentItem(window.contentItem());
    window.show();
    // Just right of the centre the sweep starts: the first colour.
    const QImage idle = window.grabWindow().convertToFormat(QImage::Format_RGB32);
    item->setProperty("connected", true);
    const QImage connected = window.grabWindow().convertToFormat(QImage::Format_RGB32);
    item->setProperty("connected", false);
    const QImage again = window.grabWindow().convertToFormat(QImage::Format_RGB32);
    item->setParentItem(nullptr);
    EXPECT_LE(difference(idle.pixel(150 + 60, 79), qRgb(0x8B, 0x5C, 0xF6)), 24);
    EXPECT_LE(difference(connected.pixel(150 + 60, 79), qRgb(0x10, 0xB9, 0x81)), 24);
    EXPECT_LE(difference(again.pixel(150 + 60, 79), qRgb(0x8B, 0x5C, 0xF6)), 24);
}

// The arcs, the mode chip's fill and the signal bars were path shapes and rectangles; the pictures that
// replaced them must look like them, rotated where they turn: the same pixels within a few levels of
// antialiasing, and nothing where the shape drew nothing.
TEST_F(KitEffectsTest, PicturedArcsPillAndBarsLookLikeTheShapesTheyReplace)
{
    const char* scene = R"(
import QtQuick
import QtQuick.Shapes
import Vabrix.Kit
Rectangle {
    width: 300; height: 160; color: "black"
    Item { x: 70; y: 0; width: 160; height: 160; rotation: %2
    %1 }
})";
    struct Case {
        const char* name;
        const char* shape;
        const char* picture;
        int rotation;
    };
    const Case cases[] = {
        {"the connect button's halo",
         "Shape { anchors.fill: parent; ShapePath { strokeWidth: 5; strokeColor: '#B3FFFFFF'; fillColor: 'transparent';"
         " capStyle: ShapePath.RoundCap; PathAngleArc { centerX: 80; centerY: 80; radiusX: 78.75; radiusY: 78.75;"
         " startAngle: -90; sweepAngle: 250 } } }",
         "ArcStroke { anchors.fill: parent; strokeWidth: 5; inset: 1.25; color: '#B3FFFFFF'; startAngle: -90; sweepAngle: 250 }", 0},
        {"a spinner's arc, turned",
         "Shape { anchors.fill: parent; ShapePath { strokeWidth: 2; strokeColor: '#8B5CF6'; fillColor: 'transparent';"
         " capStyle: ShapePath.RoundCap; PathAngleArc { centerX: 80; centerY: 80; radiusX: 78; radiusY: 78;"
         " startAngle: 0; sweepAngle: 252 } } }",
         "ArcStroke { anchors.fill: parent; strokeWidth: 2; inset: 2; color: '#8B5CF6'; startAngle: 0; sweepAngle: 252 }", 130},
        {"the selected mode chip",
         "Shape { x: 20; y: 61; width: 120; height: 38; ShapePath { strokeWidth: -1; strokeColor: 'transparent';"
         " fillGradient: LinearGradient { x1: 0; y1: 0; x2: 120; y2: 38; GradientStop { position: 0; color: '#8B5CF6' }"
         " GradientStop { position: 1; color: '#06B6D4' } } startX: 19; startY: 0; PathLine { x: 101; y: 0 }"
         " PathArc { x: 101; y: 38; radiusX: 19; radiusY: 19 } PathLine { x: 19; y: 38 }"
         " PathArc { x: 19; y: 0; radiusX: 19; radiusY: 19 } } }",
         "GradientPill { x: 20; y: 61; width: 120; height: 38; startColor: '#8B5CF6'; endColor: '#06B6D4' }", 0},
        {"two of four signal bars lit",
         "Row { x: 60; y: 70; height: 13; spacing: 1.5\n"
         " Repeater { model: 4; Rectangle { anchors.bottom: parent.bottom; width: 3; height: 4 + 3 * index; radius: 1;"
         " color: '#10B981'; opacity: index < 2 ? 1 : 0.2 } } }",
         "SignalBars { x: 60; y: 70; lit: 2; color: '#10B981' }", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray turn = QByteArray::number(c.rotation);
        const QImage before = grab(QByteArray(scene).replace("%1", c.shape).replace("%2", turn));
        const QImage after = grab(QByteArray(scene).replace("%1", c.picture).replace("%2", turn));
        ASSERT_FALSE(before.isNull());
        ASSERT_FALSE(after.isNull());
        // Antialiasing may differ along the edges; what is drawn, and where, must not: the same amount of
        // light within a sixth, its centre within a pixel, and no pixel far brighter in one than the other.
        double lightBefore = 0, lightAfter = 0, xBefore = 0, yBefore = 0, xAfter = 0, yAfter = 0;
        int worst = 0;
        for (int y = 0; y < before.height(); ++y)
            for (int x = 0; x < before.width(); ++x) {
                const int b = difference(before.pixel(x, y), qRgb(0, 0, 0));
                const int a = difference(after.pixel(x, y), qRgb(0, 0, 0));
                lightBefore += b;
                lightAfter += a;
                xBefore += b * (x + 0.5);
                yBefore += b * (y + 0.5);
                xAfter += a * (x + 0.5);
                yAfter += a * (y + 0.5);
                worst = std::max(worst, std::abs(a - b));
            }
        ASSERT_GT(lightBefore, 0) << "the shape drew nothing to compare with";
        EXPECT_LE(std::abs(lightAfter - lightBefore) / lightBefore, 1.0 / 6);
        EXPECT_LE(std::hypot(xAfter / lightAfter - xBefore / lightBefore, yAfter / lightAfter - yBefore / lightBefore), 1.0);
        EXPECT_LE(worst, 300);
    }
}
