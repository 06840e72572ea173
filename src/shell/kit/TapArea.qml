import QtQuick
import Vabrix.Kit

// A tappable surface. With a label it is a button for screen readers, whose press action runs the same tap
// as the pointer does, and a stop of the Tab chain that Space and Enter press, with a ring while it has
// the focus.
Item {
    id: root
    property string label: ""
    property real radius: 8
    property bool inkEffects: false
    property real minimumSize: 0
    property bool tapEnabled: true
    // The pointer rests on the surface (followed only with inkEffects).
    readonly property bool hovered: area.containsMouse
    signal tapped()

    implicitWidth: minimumSize
    implicitHeight: minimumSize

    function tap() { if (root.tapEnabled) root.tapped() }
    // An unavailable surface is disabled for everything, so a reader hears it as unavailable too.
    enabled: root.tapEnabled

    Accessible.role: Accessible.Button
    Accessible.name: root.label
    Accessible.ignored: root.label.length === 0
    Accessible.onPressAction: root.tap()

    // False for the members of a group of choices that are not its one stop (the arrows reach them).
    property bool tabStop: true
    readonly property bool takesTab: root.tabStop && root.label.length > 0 && root.tapEnabled
    // Qt refuses to take an item off the Tab chain while it has the focus, and the binding is not asked again
    // by itself: a choice clicked away from the focused member of a group, or a surface disabled under the
    // focus, would stay a stop for good. Reading the focus here asks again once the focus has gone.
    activeFocusOnTab: root.activeFocus ? root.takesTab : root.takesTab
    Keys.onSpacePressed: event => { root.tap(); event.accepted = true }
    Keys.onReturnPressed: event => { root.tap(); event.accepted = true }
    Keys.onEnterPressed: event => { root.tap(); event.accepted = true }

    // The ink of a hovered or pressed surface. Hidden while it shows nothing: a rounded rectangle is kept by the
    // software renderer as a picture of its corners, made even at no opacity, and a list of tiles has two
    // surfaces a tile.
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: Theme.isLightTheme ? "#000000" : "#ffffff"
        opacity: root.inkEffects && area.pressed ? 0.08 : (root.inkEffects && area.containsMouse ? 0.04 : 0)
        visible: opacity > 0
        z: 1
    }
    Rectangle {
        objectName: "focusRing"
        anchors.fill: parent
        anchors.margins: -2
        radius: root.radius + 2
        color: "transparent"
        border.width: 2
        border.color: Theme.primary
        visible: root.activeFocus
        z: 3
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
