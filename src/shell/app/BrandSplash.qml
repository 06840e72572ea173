import QtQuick
import Vabrix.Kit

// The start-up splash: the product name in large light letters fading and growing in, a band of light
// sweeping across it, over a dark background with three slowly drifting glows.
Rectangle {
    id: root
    objectName: "brandSplash"
    color: "#0A0E1A"
    clip: true
    Accessible.role: Accessible.StaticText
    Accessible.name: "Vabrix"

    property real clock: 0      // 0..1 over 4 s, repeating
    property real entrance: 0   // 0..1 over 1.2 s, once, from 300 ms
    property real shimmer: 0    // 0..1 over 2 s, repeating, from 1 s
    readonly property real a: clock * 4 * Math.PI

    NumberAnimation on clock { from: 0; to: 1; duration: 4000; loops: Animation.Infinite; running: root.visible }
    NumberAnimation { id: entranceAnim; target: root; property: "entrance"; from: 0; to: 1; duration: 1200 }
    NumberAnimation { id: shimmerAnim; target: root; property: "shimmer"; from: 0; to: 1; duration: 2000; loops: Animation.Infinite }
    Timer { interval: 300; running: true; onTriggered: entranceAnim.start() }
    Timer { interval: 1000; running: true; onTriggered: shimmerAnim.start() }

    function easeOut(t) { const u = 1 - Math.max(0, Math.min(1, t)); return 1 - u * u * u }
    readonly property real titleOpacity: entrance < 0.2 ? 0 : easeOut((entrance - 0.2) / 0.8)
    readonly property real titleScale: 0.95 + 0.05 * easeOut(entrance)

    // A glow's picture is made once; its strength, drift and breathing are its opacity, place and scale.
    component Glow: RadialGlow {
        property color tint
        property real dx
        property real dy
        property real o
        property real s
        property real size
        anchors.centerIn: parent
        anchors.horizontalCenterOffset: dx
        anchors.verticalCenterOffset: dy
        width: size; height: size
        scale: s
        opacity: o
        color: Qt.rgba(tint.r, tint.g, tint.b, 0.6)
    }

    Glow { tint: "#909090"; size: 200
           dx: 30 * Math.sin(0.7 * root.a); dy: 20 * Math.cos(0.5 * root.a)
           o: 0.3 + 0.2 * Math.sin(root.a); s: 1 + 0.1 * Math.sin(0.8 * root.a) }
    Glow { tint: "#808090"; size: 180
           dx: 40 * Math.cos(0.6 * root.a + 2); dy: 25 * Math.sin(0.4 * root.a + 1)
           o: 0.25 + 0.15 * Math.cos(root.a + 1); s: 1 + 0.15 * Math.cos(0.9 * root.a + 0.5) }
    Glow { tint: "#707080"; size: 160
           dx: 25 * Math.sin(0.9 * root.a + 3.14); dy: 30 * Math.cos(0.7 * root.a + 1.57)
           o: 0.2 + 0.1 * Math.sin(1.5 * root.a + 2); s: 1 + 0.2 * Math.sin(1.1 * root.a + 1) }

    Item {
        id: title
        anchors.centerIn: parent
        width: base.implicitWidth
        height: base.implicitHeight
        opacity: root.titleOpacity
        scale: root.titleScale
        Text {
            id: base
            textFormat: Text.PlainText
            text: "Vabrix"
            font.pixelSize: 52
            font.weight: Font.Light
            font.letterSpacing: 8
            color: "#C0C0C0"
        }
        // The band runs from alignment 3t - 1 to 3t (-1 the left edge, 1 the right edge).
        ShimmerText {
            anchors.fill: parent
            text: base.text
            font: base.font
            bandStart: (3 * root.shimmer - 1 + 1) / 2
            bandWidth: 0.5
            opacity: 0.7 * Math.sin(Math.PI * root.shimmer)
        }
    }
}
