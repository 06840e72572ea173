import QtQuick
import QtQuick.Layouts
import Vabrix.Kit
import Vabrix.Account

// The desktop QR login panel of the sign-in card.
ColumnLayout {
    id: root
    objectName: "qrPanel"
    property var controller: null
    spacing: 12

    RowLayout {
        Layout.fillWidth: true
        TapArea {
            objectName: "qrBack"
            width: 40; height: 40; radius: 20
            inkEffects: true
            label: "Go back"
            onTapped: root.controller.closeQrPanel()
            Icon { anchors.centerIn: parent; name: "arrow_back"; size: 22; color: Theme.text
                   transform: Scale { origin.x: 11; xScale: root.LayoutMirroring.enabled ? -1 : 1 } }
        }
        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: qsTrId("desktopQrLogin")
            font.pixelSize: 20; font.weight: Font.Bold
            color: Theme.text
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        TapArea {
            objectName: "qrRefresh"
            width: 40; height: 40; radius: 20
            inkEffects: true
            tapEnabled: !root.controller.qrLoading
            label: qsTrId("refreshQrCode")
            onTapped: root.controller.refreshQr()
            Icon { anchors.centerIn: parent; name: "refresh"; size: 22
                   color: parent.tapEnabled ? Theme.text : Theme.textMuted }
        }
    }
    Text {
        textFormat: Text.PlainText
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: qsTrId("scanQrWithPhoneHint")
        font.pixelSize: 14
        color: Theme.textSecondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Rectangle {
        Layout.alignment: Qt.AlignHCenter
        width: 220; height: 220
        radius: 12
        color: "white"
        Spinner { anchors.centerIn: parent; visible: root.controller.qrLoading; running: visible; size: 36 }
        Icon { anchors.centerIn: parent; visible: !root.controller.qrLoading && !root.controller.hasQrSession
               name: "qr_code_2"; size: 96; color: "#40000000" }
        QrCodeItem {
            objectName: "qrCode"
            anchors.centerIn: parent
            width: 180; height: 180
            visible: !root.controller.qrLoading && root.controller.hasQrSession
            content: root.controller.qrContent
            Accessible.role: Accessible.Graphic
            Accessible.name: qsTrId("desktopQrLogin")
        }
    }
    Text {
        textFormat: Text.PlainText
        visible: root.controller.hasQrSession
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: qsTrId("qrValidFor").replace("{seconds}", root.controller.qrExpiresIn).replace("%1", root.controller.qrExpiresIn)
        font.pixelSize: 12
        color: Theme.textSecondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        textFormat: Text.PlainText
        objectName: "qrCompleting"
        visible: root.controller.qrCompleting
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: qsTrId("scannedFinishingLogin")
        font.pixelSize: 13; font.weight: Font.DemiBold
        color: Theme.primary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        textFormat: Text.PlainText
        objectName: "qrStatus"
        visible: root.controller.qrStatusText.length > 0
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: root.controller.qrStatusText
        font.pixelSize: 13
        color: Theme.error
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
