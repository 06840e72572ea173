import QtQuick
import Vabrix.Kit

// The toast itself: the icon of its kind and up to three lines of plain text on a tinted card. Made by the
// toast host with the first toast and kept; the host says what it shows and when.
Rectangle {
    id: box
    objectName: "toast"
    property string text: ""
    property int type: 3
    opacity: 0
    visible: opacity > 0
    Behavior on opacity { NumberAnimation { duration: 180 } }
    radius: 14
    color: Theme.colorWithOpacity(ToastCenter.backgroundOf(box.type), Theme.isLightTheme ? 0.85 : 0.6)
    border.width: 0.5
    border.color: ToastCenter.borderOf(box.type)
    Accessible.role: Accessible.AlertMessage
    Accessible.name: box.text
    height: Math.max(icon.implicitHeight, message.implicitHeight) + 28
    Icon {
        id: icon
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        name: ToastCenter.iconOf(box.type); size: 20; color: ToastCenter.foregroundOf(box.type)
    }
    Text {
        id: message
        textFormat: Text.PlainText
        anchors.left: icon.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        text: box.text
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        font.pixelSize: 14; font.weight: Font.Medium
        color: Theme.isLightTheme ? "#1F2937" : "#FFFFFF"
    }
}
