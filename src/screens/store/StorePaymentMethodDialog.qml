import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Vabrix.Kit

// The choice of a payment method: the amounts, then one row per method. A row answers `chosen`; the
// cancel button and a tap outside answer `dismissed`.
GlassDialog {
    id: root
    objectName: "paymentMethodDialog"
    accessibleName: qsTrId("paymentMethod")
    property var methods: []
    property var amountRows: []  // [{label, amount, warning}]
    property string title: qsTrId("chooseAPaymentMethod")
    signal chosen(var methodId)
    signal dismissed()
    property bool answered: false
    onAboutToShow: answered = false
    onClosed: if (!answered) dismissed()
    width: Math.min(420, (parent ? parent.width : 480) - 48)

    contentItem: ColumnLayout {
        spacing: 12
        RowLayout {
            spacing: 12
            Rectangle {
                width: 48; height: 48; radius: 14
                color: Theme.colorWithOpacity(Theme.primary, 0.12)
                Icon { anchors.centerIn: parent; name: "account_balance_wallet"; size: 24; color: Theme.primary }
            }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: root.title
                wrapMode: Text.Wrap
                font.pixelSize: 18; font.weight: Font.Bold
                color: Theme.text
                horizontalAlignment: Text.AlignLeft
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }
        Repeater {
            model: root.amountRows
            delegate: RowLayout {
                required property var modelData
                objectName: "paymentAmountRow"
                property string amountKind: modelData.kind || ""
                property string amountText: modelData.amount
                Layout.fillWidth: true
                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: modelData.label; color: Theme.textSecondary; font.pixelSize: 14; Layout.fillWidth: true
                       horizontalAlignment: Text.AlignLeft; elide: Text.ElideRight }
                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("currencyAmount").arg(modelData.amount); font.pixelSize: 14; font.weight: Font.Bold
                       color: modelData.warning ? Theme.warningForeground : Theme.text }
            }
        }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            Layout.topMargin: 4
            text: qsTrId("paymentMethod") + ":"
            font.pixelSize: 14; font.weight: Font.Medium
            color: Theme.text
            horizontalAlignment: Text.AlignLeft
            Layout.fillWidth: true
        }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            visible: root.methods.length === 0
            Layout.fillWidth: true
            text: qsTrId("noPaymentMethodsAvailable")
            wrapMode: Text.Wrap
            color: Theme.textSecondary
            font.pixelSize: 14
            horizontalAlignment: Text.AlignLeft
        }
        Repeater {
            model: root.methods
            delegate: TapArea {
                id: row
                required property var modelData
                objectName: "paymentMethodRow"
                property var methodId: modelData.id
                property string methodName: modelData.name
                Layout.fillWidth: true
                implicitHeight: 52
                radius: 12
                inkEffects: true
                label: modelData.name !== "" ? modelData.name : qsTrId("unnamedPaymentMethod")
                onTapped: { root.answered = true; root.close(); root.chosen(row.methodId) }
                Rectangle {
                    anchors.fill: parent
                    radius: 12
                    color: Theme.isLightTheme ? "#F3F4F6" : "#0DFFFFFF"
                    border.width: 1
                    border.color: Theme.overlayColor
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 14
                    anchors.rightMargin: 14
                    spacing: 12
                    Icon { name: "payment"; size: 22; color: Theme.primary }
                    Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: row.label; color: Theme.text; font.pixelSize: 15
                           elide: Text.ElideRight; horizontalAlignment: Text.AlignLeft }
                    Icon { name: "chevron_right"; size: 20; color: Theme.textSecondary
                           transform: Scale { xScale: row.LayoutMirroring.enabled ? -1 : 1; origin.x: 10 } }
                }
            }
        }
        GlassButton {
            objectName: "paymentMethodCancel"
            Layout.fillWidth: true
            Layout.topMargin: 4
            primary: false
            text: qsTrId("cancel")
            onTapped: root.close()
        }
    }
}
