import QtQuick
import Vabrix.Kit

// The kit's button: primary (gradient, white label, soft shadow; red when destructive) or secondary.
TapArea {
    id: root
    property string text: ""
    property bool primary: true
    property bool destructive: false
    property bool busy: false
    label: root.text
    radius: 12
    implicitHeight: 14 + 14 + 20
    implicitWidth: Math.max(120, caption.implicitWidth + 40)
    opacity: root.tapEnabled ? 1 : 0.6

    RoundedGlow {
        anchors.fill: face
        visible: root.primary
        glowRadius: 4
        spread: 0
        cornerRadius: 12
        color: Theme.colorWithOpacity(root.destructive ? "#EF4444" : Theme.primary, 0.3)
    }
    Rectangle {
        id: face
        anchors.fill: parent
        radius: 12
        visible: !root.primary
        border.width: 1
        border.color: Theme.overlayColor
        color: Theme.isLightTheme ? "#F3F4F6" : "#0DFFFFFF"
    }
    Rectangle {
        anchors.fill: parent
        radius: 12
        visible: root.primary
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: root.destructive ? "#EF4444" : Theme.primary }
            GradientStop { position: 1; color: root.destructive ? "#DC2626" : Theme.secondary }
        }
    }
    Text {
        id: caption
        textFormat: Text.PlainText
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 16)
        visible: !root.busy
        text: root.text
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: 14
        font.weight: root.primary ? Font.Bold : Font.Medium
        color: root.primary ? "white" : (Theme.isLightTheme ? "#4A4A6A" : "#9CA3AF")
    }
    Spinner {
        anchors.centerIn: parent
        visible: root.busy
        running: root.busy
        size: 20
        color: root.primary ? "white" : Theme.primary
    }
}
