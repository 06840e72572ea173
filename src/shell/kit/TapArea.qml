import QtQuick
import Vabrix.Kit

// A tappable surface. With a label it is a button for screen readers, whose press action runs the same tap
// as the pointer does.
Item {
    id: root
    property string label: ""
    property real radius: 8
    property bool inkEffects: false
    property real minimumSize: 0
    property bool tapEnabled: true
    signal tapped()

    implicitWidth: Math.max(minimumSize, childrenRect.width)
    implicitHeight: Math.max(minimumSize, childrenRect.height)

    function tap() { if (root.tapEnabled) root.tapped() }

    Accessible.role: Accessible.Button
    Accessible.name: root.label
    Accessible.ignored: root.label.length === 0
    Accessible.onPressAction: root.tap()

    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: Theme.light ? "#000000" : "#ffffff"
        opacity: root.inkEffects && area.pressed ? 0.08 : (root.inkEffects && area.containsMouse ? 0.04 : 0)
        z: 1
    }
    MouseArea {
        id: area
        anchors.fill: parent
        z: 2
        hoverEnabled: root.inkEffects
        enabled: root.tapEnabled
        cursorShape: root.tapEnabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root.tap()
    }
}
