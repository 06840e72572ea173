import QtQuick
import Vabrix.Kit

// An on/off switch; `toggled(value)` carries the position the user asked for, `checked` shows the stored one.
Item {
    id: root
    property bool checked: false
    property bool enabledState: true
    property string label: ""
    signal toggled(bool value)
    implicitWidth: 46
    implicitHeight: 26
    opacity: enabledState ? 1 : 0.45

    function flip() { if (root.enabledState) root.toggled(!root.checked) }
    // The entry the automation's tap uses, as for the kit's tappable items.
    function tap() { root.flip() }

    Accessible.role: Accessible.CheckBox
    Accessible.name: root.label
    Accessible.checkable: true
    Accessible.checked: root.checked
    Accessible.onPressAction: root.flip()
    Accessible.onToggleAction: root.flip()

    // Read with the focus: Qt keeps a focused item on the Tab chain, so a switch made unavailable under the focus
    // leaves it once the focus has gone.
    activeFocusOnTab: root.activeFocus ? root.enabledState : root.enabledState
    Keys.onSpacePressed: event => { root.flip(); event.accepted = true }
    Keys.onReturnPressed: event => { root.flip(); event.accepted = true }
    Keys.onEnterPressed: event => { root.flip(); event.accepted = true }

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.checked ? Theme.primary : (Theme.isLightTheme ? "#D1D5DB" : "#3A3A46")
        Behavior on color { ColorAnimation { duration: 150 } }
        Rectangle {
            width: parent.height - 6; height: width; radius: width / 2
            y: 3
            x: root.checked !== root.LayoutMirroring.enabled ? parent.width - width - 3 : 3
            color: "white"
            Behavior on x { NumberAnimation { duration: 150 } }
        }
    }
    Rectangle {
        objectName: "focusRing"
        anchors.fill: parent
        anchors.margins: -3
        radius: height / 2
        color: "transparent"
        border.width: 2
        border.color: Theme.primary
        visible: root.activeFocus
    }
    MouseArea {
        anchors.fill: parent
        enabled: root.enabledState
        cursorShape: Qt.PointingHandCursor
        onClicked: root.flip()
    }
}
