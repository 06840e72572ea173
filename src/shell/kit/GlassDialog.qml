import QtQuick
import Vabrix.Kit
import QtQuick.Controls.Basic

// The glass dialog frame: modal, centred, frosted fill, hairline border.
Popup {
    id: root
    property real cornerRadius: 24
    property color lightFill: "#F8F8FC"
    property color darkFill: "#F0181820"
    modal: true
    anchors.centerIn: Overlay.overlay
    padding: 24
    width: Math.min(400, (parent ? parent.width : 480) - 80)
    Overlay.modal: Rectangle { color: "#66000000" }
    background: Rectangle {
        radius: root.cornerRadius
        color: Theme.light ? root.lightFill : root.darkFill
        border.width: 1
        border.color: Theme.overlay
    }
}
