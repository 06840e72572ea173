import QtQuick
import Vabrix.Kit

// A translucent card that may be tapped. A hoverable tile lifts by 2 pixels and tints its border under
// the pointer; a tile with a tap action (set `tappable` and handle `tapped`) is a button for screen readers.
Item {
    id: root
    property real padding: 16
    property real radius: 16
    property bool hoverable: false
    property bool tappable: false
    property string label: ""
    property Item backdrop: null
    default property alias content: holder.data
    signal tapped()

    readonly property bool hovered: area.containsMouse
    implicitWidth: holder.childrenRect.width + 2 * padding
    implicitHeight: holder.childrenRect.height + 2 * padding

    Accessible.role: root.tappable ? Accessible.Button : Accessible.Grouping
    Accessible.name: root.label
    Accessible.onPressAction: if (root.tappable) root.tapped()
    // Read with the focus: Qt keeps a focused item on the Tab chain, so a tile no longer tappable under the focus
    // leaves it once the focus has gone.
    activeFocusOnTab: root.activeFocus ? root.tappable : root.tappable
    Keys.onSpacePressed: event => { if (root.tappable) root.tapped(); event.accepted = root.tappable }
    Keys.onReturnPressed: event => { if (root.tappable) root.tapped(); event.accepted = root.tappable }
    Keys.onEnterPressed: event => { if (root.tappable) root.tapped(); event.accepted = root.tappable }

    Item {
        id: lifted
        width: parent.width
        height: parent.height
        y: root.hoverable && root.hovered ? -2 : 0
        Behavior on y { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }

        GlassCard {
            anchors.fill: parent
            radius: root.radius
            padding: 0
            blurIntensity: 1
            backdrop: root.backdrop
            selected: root.hoverable && root.hovered
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: root.hoverable
            enabled: root.hoverable || root.tappable
            // Hover alone lifts the tile; only a tile with a tap action takes a click.
            acceptedButtons: root.tappable ? Qt.LeftButton : Qt.NoButton
            cursorShape: root.hoverable || root.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: if (root.tappable) root.tapped()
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
        }
        Item {
            id: holder
            anchors.fill: parent
            anchors.margins: root.padding
        }
    }
}
