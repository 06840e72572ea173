import QtQuick
import Vabrix.Kit
import Vabrix.Account

// The desktop QR login panel of the sign-in card, laid out with a column and anchors (as the rest of the
// sign-in screen, which loads no layouts module).
Column {
    id: root
    objectName: "qrPanel"
    property var controller: null
    spacing: 12

    // Back, the title between, refresh.
    Item {
        width: parent.width
        height: Math.max(40, qrTitle.implicitHeight)
        TapArea {
            id: qrBack
            objectName: "qrBack"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            width: 40; height: 40; radius: 20
            inkEffects: true
            label: qsTrId("goBack")
            onTapped: root.controller.closeQrPanel()
            Icon { anchors.centerIn: parent; name: "arrow_back"; size: 22; color: Theme.text
                   transform: Scale { origin.x: 11; xScale: root.LayoutMirroring.enabled ? -1 : 1 } }
        }
        Text {
            id: qrTitle
            textFormat: Text.PlainText
            anchors.left: qrBack.right; anchors.leftMargin: 5
            anchors.right: qrRefresh.left; anchors.rightMargin: 5
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignHCenter
            text: qsTrId("desktopQrLogin")
            font.pixelSize: 20; font.weight: Font.Bold
            color: Theme.text
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        TapArea {
            id: qrRefresh
            objectName: "qrRefresh"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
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
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: qsTrId("scanQrWithPhoneHint")
        font.pixelSize: 14
        color: Theme.textSecondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Rectangle {
        x: Math.round((parent.width - width) / 2)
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
        width: parent.width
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
        width: parent.width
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
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: root.controller.qrStatusText
        font.pixelSize: 13
        color: Theme.error
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
