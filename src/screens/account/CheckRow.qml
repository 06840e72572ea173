import QtQuick
import Vabrix.Kit

// A check box with its text, drawn by the kit rather than the controls (the sign-in screen loads none).
// `toggled` follows a user's change; a screen reader sees a check box with the text as its name, and its
// press or toggle does what a click does.
Item {
    id: root
    property bool checked: false
    property string text: ""
    readonly property bool mirrored: LayoutMirroring.enabled
    signal toggled()
    implicitWidth: box.width + 6 + label.implicitWidth + 12
    implicitHeight: Math.max(label.implicitHeight, box.height) + 12
    activeFocusOnTab: true

    function toggle() { root.checked = !root.checked; root.toggled() }
    // The entry the automation's tap uses, as for the kit's tappable items.
    function tap() { root.toggle() }

    Accessible.role: Accessible.CheckBox
    Accessible.name: root.text
    Accessible.checkable: true
    Accessible.checked: root.checked
    Accessible.onPressAction: root.toggle()
    Accessible.onToggleAction: root.toggle()
    Keys.onSpacePressed: root.toggle()
    Keys.onReturnPressed: root.toggle()
    Keys.onEnterPressed: root.toggle()

    Rectangle {
        id: box
        width: 20; height: 20
        x: root.mirrored ? root.width - width - 6 : 6
        y: (root.height - height) / 2
        radius: 6
        color: root.checked ? Theme.primary : "transparent"
        // A keyboard's focus shows as a stronger edge.
        border.width: root.activeFocus ? 2 : (root.checked ? 0 : 1.5)
        border.color: root.activeFocus ? Theme.text : Theme.textSecondary
        Icon { anchors.centerIn: parent; visible: root.checked; name: "check"; size: 16; color: "white" }
    }
    Text {
        id: label
        textFormat: Text.PlainText
        x: root.mirrored ? 6 : box.x + box.width + 6
        width: root.width - box.width - 18
        height: root.height - 12
        y: 6
        text: root.text
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 14
        color: Theme.textSecondary
    }
    Rectangle {
        objectName: "focusRing"
        anchors.fill: parent
        radius: 8
        color: "transparent"
        border.width: 2
        border.color: Theme.primary
        visible: root.activeFocus
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.toggle()
    }
}
