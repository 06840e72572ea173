import QtQuick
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
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.primary }
            GradientStop { position: 1; color: "transparent" }
        }
    }
    Glow {
        objectName: "shellGlowSecondary"
        size: Math.max(root.width, root.height) * 0.7
        x: root.width * (0.15 + 0.12 * Math.sin(root.phase * 2 * Math.PI)) - size / 2
        y: root.height * (0.90 - 0.10 * Math.cos(root.phase * 2 * Math.PI)) - size / 2
        opacity: Theme.light ? 0.08 : 0.12
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: Theme.secondary }
        }
    }

    // A round glow of `size` drawn at a quarter of it and scaled up. Without a graphics card a round
    // Rectangle keeps a bitmap the size of its full circle for its corners (some 3 MB for these two at
    // full size); a soft glow at a tenth of opacity loses nothing at a quarter.
    component Glow: Item {
        id: glow
        property real size: 0
        readonly property real factor: 4
        property alias gradient: disc.gradient
        width: size
        height: size
        Rectangle {
            id: disc
            width: glow.size / glow.factor
            height: width
            radius: width / 2
            scale: glow.factor
            transformOrigin: Item.TopLeft
        }
    }
}
