import QtQuick
import Vabrix.Kit

// The content area's decorative layer: two soft colour glows drifting slowly behind the pages. One cycle
// takes `duration` milliseconds. The drift runs only while the layer is on screen in the active window,
// and holds where it is while `still` (the page in front scrolls: a glow that moves behind it makes every
// frame repaint the window whole, where a still one leaves the frame to the rows that moved). Each step of
// the drift repaints the window whole, so it steps ten times a second: a glow this soft and this slow
// (a few pixels a step) moves as smoothly to the eye at that rate as at the display's.
Item {
    id: root
    property int duration: 30000
    readonly property alias phase: clock.phase
    property bool still: false
    clip: true

    MotionClock {
        id: clock
        objectName: "shellBackgroundClock"
        period: root.duration
        rate: 10
        live: root.width > 0 && !root.still
    }

    // Discs drawn once at a quarter of their size (not rounded rectangles, which the software renderer keeps
    // as a full-size picture each), moved by position only: a soft glow at a tenth of its strength shows no
    // texel, and each picture takes a sixteenth of a full-size one.
    GradientDisc {
        readonly property real size: Math.max(root.width, root.height) * 0.9
        width: size; height: size
        x: root.width * (0.55 + 0.15 * Math.cos(root.phase * 2 * Math.PI)) - size / 2
        y: root.height * (0.10 + 0.12 * Math.sin(root.phase * 2 * Math.PI)) - size / 2
        opacity: Theme.isLightTheme ? 0.10 : 0.14
        startColor: Theme.primary
        endColor: "transparent"
        textureScale: 0.25
    }
    GradientDisc {
        readonly property real size: Math.max(root.width, root.height) * 0.7
        width: size; height: size
        x: root.width * (0.15 + 0.12 * Math.sin(root.phase * 2 * Math.PI)) - size / 2
        y: root.height * (0.90 - 0.10 * Math.cos(root.phase * 2 * Math.PI)) - size / 2
        opacity: Theme.isLightTheme ? 0.08 : 0.12
        startColor: "transparent"
        endColor: Theme.secondary
        textureScale: 0.25
    }
}
