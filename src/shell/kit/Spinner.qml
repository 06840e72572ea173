import QtQuick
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

    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = 2
            ctx.strokeStyle = root.color
            ctx.lineCap = "round"
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, width / 2 - 2, 0, Math.PI * 1.4)
            ctx.stroke()
        }
        Connections { target: root; function onColorChanged() { canvas.requestPaint() } }
    }
    RotationAnimator on rotation {
        from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: root.running && root.visible
    }
}
