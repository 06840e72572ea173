import QtQuick
import QtQuick.Shapes
import Vabrix.Kit

// An indeterminate circular progress indicator.
Item {
    id: root
    property real size: 24
    property color color: Theme.primary
    property bool running: true
    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.ProgressBar
    Accessible.name: qsTrId("processing")

    // A shape rather than a Canvas: the software renderer's Canvas keeps a painter of its own that Qt 6.4
    // never frees, and the arc needs nothing a shape cannot draw.
    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: 2
            strokeColor: root.color
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: root.width / 2
                centerY: root.height / 2
                radiusX: Math.max(0, root.width / 2 - 2)
                radiusY: Math.max(0, root.height / 2 - 2)
                startAngle: 0
                sweepAngle: 252
            }
        }
    }
    RotationAnimator on rotation {
        from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: root.running && root.visible
    }
}
