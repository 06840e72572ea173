import QtQuick
import Vabrix.Kit

// An indeterminate circular progress indicator: an arc turning. The arc is drawn the first time the spinner
// shows; a hidden spinner holds no picture.
Item {
    id: root
    property real size: 24
    property color color: Theme.primary
    property bool running: true
    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.ProgressBar
    Accessible.name: qsTrId("processing")

    ArcStroke {
        anchors.fill: parent
        strokeWidth: 2
        inset: 2
        color: root.color
        startAngle: 0; sweepAngle: 252
    }

    RotationAnimator on rotation {
        from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: root.running && root.visible
    }
}
