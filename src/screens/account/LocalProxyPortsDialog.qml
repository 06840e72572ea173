import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Vabrix.Kit
import Vabrix.Account

// Edits the two loopback listener ports used at the next connect, or resets them to 21080 / 21081.
GlassDialog {
    id: root
    objectName: "localProxyPortsDialog"
    accessibleName: qsTrId("localProxyPorts")
    width: Math.min(440, (parent ? parent.width : 480) - 40)
    onAboutToShow: ports.open()

    ProxyPortsController {
        id: ports
        objectName: "proxyPortsController"
        onFinished: root.close()
    }

    contentItem: ColumnLayout {
        spacing: 10
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: qsTrId("localProxyPorts")
            font.pixelSize: 20; font.weight: Font.Bold
            color: Theme.text
            horizontalAlignment: Text.AlignLeft
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("socks5Port"); font.pixelSize: 13; color: Theme.textSecondary; Layout.topMargin: 6 }
        GlassTextField {
            objectName: "socksPortField"
            Layout.fillWidth: true
            label: qsTrId("socks5Port")
            text: ports.socksText
            inputMethodHints: Qt.ImhDigitsOnly
            maximumLength: 5
            validator: RegularExpressionValidator { regularExpression: /[0-9]{0,5}/ }
            onTextEdited: ports.socksText = text
        }
        Text {
            textFormat: Text.PlainText
            objectName: "socksPortError"
            Layout.fillWidth: true
            visible: text.length > 0
            text: ports.socksError
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.error
            horizontalAlignment: Text.AlignLeft
            // Said as it appears, as every error a user must read.
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("httpPort"); font.pixelSize: 13; color: Theme.textSecondary; Layout.topMargin: 6 }
        GlassTextField {
            objectName: "httpPortField"
            Layout.fillWidth: true
            label: qsTrId("httpPort")
            text: ports.httpText
            inputMethodHints: Qt.ImhDigitsOnly
            maximumLength: 5
            validator: RegularExpressionValidator { regularExpression: /[0-9]{0,5}/ }
            onTextEdited: ports.httpText = text
        }
        Text {
            textFormat: Text.PlainText
            objectName: "httpPortError"
            Layout.fillWidth: true
            visible: text.length > 0
            text: ports.httpError
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.error
            horizontalAlignment: Text.AlignLeft
            // Said as it appears, as every error a user must read.
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.topMargin: 4
            text: qsTrId("portRangeHint")
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.textSecondary
            horizontalAlignment: Text.AlignLeft
        }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: qsTrId("changesTakeEffectNextConnect")
            wrapMode: Text.Wrap
            font.pixelSize: 12; font.italic: true
            color: Theme.textMuted
            horizontalAlignment: Text.AlignLeft
        }
        GlassButton {
            objectName: "resetPortsButton"
            Layout.fillWidth: true
            Layout.topMargin: 8
            primary: false
            text: qsTrId("resetPortsToDefaults")
            tapEnabled: !ports.busy
            onTapped: ports.reset()
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            GlassButton {
                objectName: "cancelPortsButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                primary: false
                text: qsTrId("cancel")
                onTapped: root.close()
            }
            GlassButton {
                objectName: "savePortsButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: qsTrId("save")
                busy: ports.busy
                tapEnabled: ports.canSave
                onTapped: ports.save()
            }
        }
    }
}
