import QtQuick
import Vabrix.Kit
import QtQuick.Layouts

// A confirmation: icon circle, title, message, cancel and confirm. `answered` carries true (confirm),
// false (cancel) or null (closed otherwise, e.g. a tap outside).
GlassDialog {
    id: root
    property string icon: "help"
    property string title: ""
    property string message: ""
    property string confirmLabel: qsTrId("confirm")
    property string cancelLabel: qsTrId("cancel")
    property bool destructive: false
    // The buttons' object names, for a caller whose confirmation the automation must tell apart.
    property string confirmButtonName: "confirmDialogConfirm"
    property string cancelButtonName: "confirmDialogCancel"
    property var result: null
    signal answered(var result)
    objectName: "confirmDialog"
    accessibleName: root.title

    onAboutToShow: result = null
    onClosed: answered(result)

    contentItem: ColumnLayout {
        spacing: 0
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 64; height: 64; radius: 32
            color: root.destructive ? Theme.errorContainer : Theme.infoBackground
            border.width: 1
            border.color: root.destructive ? Theme.error : Theme.infoBorder
            Icon { anchors.centerIn: parent; name: root.icon; size: 28
                   color: root.destructive ? Theme.onErrorContainer : Theme.infoForeground }
        }
        Text {
            textFormat: Text.PlainText
            Layout.topMargin: 20
            Layout.fillWidth: true
            text: root.title
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 20; font.weight: Font.Bold
            color: Theme.isLightTheme ? "#1A1A2E" : "#FFFFFF"
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            textFormat: Text.PlainText
            Layout.topMargin: 12
            Layout.fillWidth: true
            text: root.message
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 14
            color: Theme.isLightTheme ? "#4A4A6A" : "#9CA3AF"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        RowLayout {
            Layout.topMargin: 24
            Layout.fillWidth: true
            spacing: 12
            GlassButton {
                objectName: root.cancelButtonName
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                primary: false
                text: root.cancelLabel
                onTapped: { root.result = false; root.close() }
            }
            GlassButton {
                objectName: root.confirmButtonName
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                primary: true
                destructive: root.destructive
                text: root.confirmLabel
                onTapped: { root.result = true; root.close() }
            }
        }
    }
}
