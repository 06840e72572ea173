import QtQuick
import Vabrix.Kit

// An entrance for one child: after `delay` ms it fades in while sliding up from a tenth of its height
// below its place, over 600 ms. With `reducedMotion` the child simply appears after the delay. The
// item's height follows the child's, so it fits in layouts and columns.
Item {
    id: root
    property int delay: 0
    property int duration: 600
    property real offsetY: 0.1
    property bool reducedMotion: false
    default property alias content: holder.data
    readonly property Item child: holder.children.length > 0 ? holder.children[0] : null
    property real progress: 0

    implicitWidth: child ? child.implicitWidth : 0
    implicitHeight: child ? (child.height > 0 ? child.height : child.implicitHeight) : 0

    Item {
        id: holder
        width: root.width
        height: root.height
        opacity: root.progress
        y: (1 - root.progress) * root.offsetY * root.height
    }

    SequentialAnimation {
        id: entrance
        running: true
        PauseAnimation { duration: root.delay }
        NumberAnimation {
            target: root
            property: "progress"
            from: 0; to: 1
            duration: root.reducedMotion ? 0 : root.duration
            easing.type: Easing.Bezier
            easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        }
    }
}
