import QtQuick
import QtQuick.Controls
import Vabrix.Kit

// The invite link as a large QR code, with a button that copies the link.
GlassDialog {
    id: dialog
    objectName: "inviteLinkDialog"
    accessibleName: qsTrId("shareInviteLink")
    property string inviteUrl: ""
    signal copyRequested()
    cornerRadius: 20
    padding: 24
    width: Math.min(380, (parent ? parent.width : 480) - 48)

    contentItem: Column {
        spacing: 0
        // The overlay is outside the page, so the dialog mirrors itself.
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        Item {
            width: parent.width
            height: Math.max(dialogTitle.implicitHeight, closeButton.height)
            Text {
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                id: dialogTitle
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: parent.left
                anchors.right: closeButton.left
                anchors.rightMargin: 8
                text: qsTrId("shareInviteLink")
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
                color: Theme.text
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            TapArea {
                id: closeButton
                objectName: "inviteLinkDialogClose"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 32
                height: 32
                radius: 16
                inkEffects: true
                label: qsTrId("closeDialog")
                onTapped: dialog.close()
                Icon { anchors.centerIn: parent; name: "close"; size: 20; color: Theme.textSecondary }
            }
        }
        Item { width: 1; height: 24 }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 200 + 32
            height: width
            radius: 16
            color: "white"
            QrCodeItem {
                objectName: "inviteLinkQrCode"
                anchors.centerIn: parent
                width: 200
                height: 200
                content: dialog.inviteUrl
                Accessible.role: Accessible.Graphic
                Accessible.name: "QR code"
            }
        }
        Item { width: 1; height: 16 }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTrId("friendRegistersThroughLink")
            font.family: Theme.fontFamily
            font.pixelSize: 14
            color: Theme.textSecondary
        }
        Item { width: 1; height: 20 }
        TapArea {
            objectName: "copyInviteLinkButton"
            width: parent.width
            height: copyRow.implicitHeight + 28
            radius: 12
            inkEffects: true
            label: qsTrId("copyLink")
            onTapped: { dialog.copyRequested(); dialog.close() }
            Rectangle {
                anchors.fill: parent
                radius: 12
                color: "transparent"
                border.width: 1
                border.color: Theme.overlayColor
            }
            Row {
                id: copyRow
                anchors.centerIn: parent
                spacing: 8
                Icon { name: "content_copy"; size: 18; color: Theme.text; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignLeft
                    text: qsTrId("copyLink")
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: Theme.text
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
