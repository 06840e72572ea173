import QtQuick
import Vabrix.Kit

// An indeterminate circular progress indicator: an arc turning.
Item {
    id: root
    property real size: 24
    property color color: Theme.primary
    property bool running: true
    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.ProgressBar
    Accessible.name: qsTrId("processing")

    // Made the first time the spinner shows, and then kept: a screen whose spinners all stay hidden (the
    // sign-in screen until its button is pressed) makes none.
    Loader {
        id: arc
        property bool wanted: false
        anchors.fill: parent
        active: wanted
        sourceComponent: Component {
            ArcStroke {
                strokeWidth: 2
                inset: 2
                color: root.color
                startAngle: 0; sweepAngle: 252
            }
        }
    }
    onVisibleChanged: if (visible) arc.wanted = true
    Component.onCompleted: if (visible) arc.wanted = true

    RotationAnimator on rotation {
        from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: root.running && root.visible
    }
}
