import QtQuick
import Vabrix.Kit
import QtQuick.Controls.Basic

// The filled, rounded input of the kit. The label is also the field's name for screen readers (a
// placeholder is not a name).
TextField {
    id: root
    property string label: ""
    property string leadingIcon: ""
    property Item trailing: null
    placeholderText: root.label
    Accessible.name: root.label
    Accessible.role: Accessible.EditableText
    color: Theme.text
    placeholderTextColor: Theme.textSecondary
    selectionColor: Theme.withOpacity(Theme.primary, 0.35)
    selectedTextColor: Theme.text
    font.pixelSize: 15
    implicitHeight: 52
    leftPadding: LayoutMirroring.enabled ? (trailingHolder.width + 12) : (leadingIcon.length ? 44 : 16)
    rightPadding: LayoutMirroring.enabled ? (leadingIcon.length ? 44 : 16) : (trailingHolder.width + 12)
    horizontalAlignment: LayoutMirroring.enabled ? TextInput.AlignRight : TextInput.AlignLeft
    background: Rectangle {
        radius: 12
        color: Theme.light ? "#F3F4F6" : "#0F1014"
        border.width: 1
        border.color: root.activeFocus ? Theme.primary : Theme.outline
        Icon {
            visible: root.leadingIcon.length > 0
            name: root.leadingIcon
            size: 20
            color: Theme.textSecondary
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 14
        }
    }
    Item {
        id: trailingHolder
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        width: root.trailing ? root.trailing.width : 0
        height: root.trailing ? root.trailing.height : 0
        children: root.trailing ? [root.trailing] : []
    }
}
