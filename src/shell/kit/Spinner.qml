import QtQuick
import Vabrix.Kit

// An indeterminate circular progress indicator. Its arc (SpinnerArc.qml) is loaded by its address the first
// time the spinner shows: the shapes module it draws with is a plugin and a library more, which a screen
// whose spinners are all hidden (the sign-in screen until its button is pressed) does not load.
Item {
    id: root
    property real size: 24
    property color color: Theme.primary
    property bool running: true
    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.ProgressBar
    Accessible.name: qsTrId("processing")

    Loader {
        id: arc
        // Set once, when the spinner first shows; the arc then stays.
        property bool wanted: false
        anchors.fill: parent
        active: wanted
        source: "SpinnerArc.qml"
        onLoaded: item.spinner = root
    }
    onVisibleChanged: if (visible) arc.wanted = true
    Component.onCompleted: if (visible) arc.wanted = true

    RotationAnimator on rotation {
        from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: root.running && root.visible
    }
}
