import QtQuick
import QtQuick.Shapes
import Vabrix.Kit

// The content area's decorative layer: two soft colour glows drifting slowly behind the pages. One cycle
// takes `duration` milliseconds; it runs only while the layer is on screen.
Item {
    id: root
    property int duration: 30000
    property real phase: 0
    clip: true

    NumberAnimation on phase {
        from: 0; to: 1
        duration: root.duration
        loops: Animation.Infinite
        running: root.visible && root.width > 0
    }

    Glow {
        objectName: "shellGlowPrimary"
        size: Math.max(root.width, root.height) * 0.9
        x: root.width * (0.55 + 0.15 * Math.cos(root.phase * 2 * Math.PI)) - size / 2
        y: root.height * (0.10 + 0.12 * Math.sin(root.phase * 2 * Math.PI)) - size / 2
        opacity: Theme.light ? 0.10 : 0.14
        topColor: Theme.primary
        bottomColor: "transparent"
    }
    Glow {
        objectName: "shellGlowSecondary"
        size: Math.max(root.width, root.height) * 0.7
        x: root.width * (0.15 + 0.12 * Math.sin(root.phase * 2 * Math.PI)) - size / 2
        y: root.height * (0.90 - 0.10 * Math.cos(root.phase * 2 * Math.PI)) - size / 2
        opacity: Theme.light ? 0.08 : 0.12
        topColor: "transparent"
        bottomColor: Theme.secondary
    }

    // A disc of `size` filled with a vertical gradient. A circle path rather than a round Rectangle:
    // without a graphics card a round Rectangle keeps a bitmap of its whole circle for its corners (some
    // 3 MB for these two), where the path is filled as it is drawn, at the same cost per frame.
    component Glow: Shape {
        id: glow
        property real size: 0
        property color topColor: "transparent"
        property color bottomColor: "transparent"
        width: size
        height: size
        ShapePath {
            strokeWidth: 0
            strokeColor: "transparent"
            fillGradient: LinearGradient {
                x1: 0; y1: 0
                x2: 0; y2: glow.size
                GradientStop { position: 0; color: glow.topColor }
                GradientStop { position: 1; color: glow.bottomColor }
            }
            PathAngleArc {
                centerX: glow.size / 2; centerY: glow.size / 2
                radiusX: glow.size / 2; radiusY: glow.size / 2
                startAngle: 0; sweepAngle: 360
            }
        }
    }
}
