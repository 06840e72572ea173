import QtQuick
import QtQuick.Layouts
import Vabrix.Kit

// The signed-in view of the gate until the main shell takes its place: the provider's name, a
// confirmation that the session is active, and sign-out.
Item {
    id: root
    objectName: "signedInView"
    property var gate: null

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 24
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: Theme.appName
            font.pixelSize: 28; font.weight: Font.Bold
            color: Theme.text
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        GlassCard {
            Layout.fillWidth: true
            Layout.preferredHeight: inner.implicitHeight + 48
            padding: 24
            ColumnLayout {
                id: inner
                width: parent.width
                spacing: 16
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    width: 64; height: 64; radius: 32
                    color: Theme.successBackground
                    border.width: 1; border.color: Theme.successBorder
                    Icon { anchors.centerIn: parent; name: "verified_user"; size: 28; color: Theme.successForeground }
                }
                Text {
                    objectName: "signedInStatus"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: qsTrId("success")
                    font.pixelSize: 20; font.weight: Font.Bold
                    color: Theme.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                GlassButton {
                    objectName: "logoutButton"
                    Layout.fillWidth: true
                    primary: false
                    text: qsTrId("logout")
                    onTapped: if (root.gate) root.gate.requestLogout()
                }
            }
        }
    }
}
