import QtQuick
import Vabrix.Kit
import QtQuick.Layouts
import QtQuick.Controls.Basic

// A modal wait with a message; only its caller closes it.
GlassDialog {
    id: root
    property string message: ""
    objectName: "loadingDialog"
    accessibleName: root.message
    closePolicy: Popup.NoAutoClose
    contentItem: ColumnLayout {
        spacing: 0
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 64; height: 64; radius: 32
            color: Theme.infoBackground
            border.width: 1
            border.color: Theme.infoBorder
            Spinner { anchors.centerIn: parent; size: 28; color: Theme.infoForeground; running: root.visible }
        }
        Text {
            textFormat: Text.PlainText
            Layout.topMargin: 20
            Layout.fillWidth: true
            text: root.message
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 20; font.weight: Font.Bold
            color: Theme.isLightTheme ? "#1A1A2E" : "#FFFFFF"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
