import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vabrix.Kit
import Vabrix.Store

// The order history: one card per order; a pending order can be paid or cancelled. The shell draws the
// header (back and title).
Item {
    id: page
    objectName: "orderHistoryPage"
    property var shell: null
    property alias controller: ctl
    readonly property bool compact: Theme.isCompactWidth(width)
    readonly property color grey: Theme.isLightTheme ? "#4A4A6A" : "#9CA3AF"
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    OrderHistoryController {
        id: ctl
        onToast: (kind, text) => {
            if (kind === "success") ToastCenter.showSuccessToast(text)
            else if (kind === "warning") ToastCenter.showWarningToast(text)
            else ToastCenter.showErrorToast(text)
        }
    }
    Component.onCompleted: ctl.load()
    Component.onDestruction: ctl.close()
    Connections {
        target: ctl
        function onChanged() {
            if (ctl.choosingMethod) methodDialog.open(); else if (methodDialog.opened) { methodDialog.answered = true; methodDialog.close() }
            if (ctl.busy) busyDialog.open(); else busyDialog.close()
            if (ctl.linkDialogVisible) linkDialog.open(); else linkDialog.close()
        }
    }

    function statusColor(kind) {
        switch (kind) {
        case "pending": return "#F59E0B"
        case "processing": return Theme.secondary
        case "cancelled": return Theme.onErrorContainer
        case "completed": return Theme.successForeground
        case "discounted": return Theme.primary
        default: return Theme.onSurfaceVariant
        }
    }
    function statusIcon(kind) {
        switch (kind) {
        case "pending": return "schedule"
        case "processing": return "autorenew"
        case "cancelled": return "cancel"
        case "completed": return "task_alt"
        case "discounted": return "local_offer"
        default: return "help_outline"
        }
    }

    StoreStatusView {
        anchors.fill: parent
        loading: ctl.loading
        hasError: !ctl.loading && ctl.hasError
        error: ctl.error
        empty: !ctl.loading && !ctl.hasError && ctl.orders.length === 0
        emptyText: qsTrId("noOrderHistoryYet")
        emptyIcon: "receipt_long"
        retryName: "orderHistoryRetry"
        onRetry: ctl.load()
    }

    Flickable {
        id: list
        anchors.fill: parent
        visible: !ctl.loading && !ctl.hasError && ctl.orders.length > 0
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.vertical: ScrollBar {}
        onDragEnded: if (contentY < -64) ctl.load()

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: list.width - 32
            spacing: page.compact ? 8 : 12

            Repeater {
                model: ctl.orders
                delegate: GlassCard {
                    implicitWidth: 200  // the layout sizes it; the content follows the width
                    id: card
                    required property var modelData
                    objectName: "orderCard"
                    property string tradeNo: modelData.tradeNo
                    property string statusKind: modelData.statusKind
                    property string amountText: modelData.amountText
                    readonly property color tone: page.statusColor(modelData.statusKind)
                    readonly property string statusText: qsTrId(modelData.statusTextKey)
                    Layout.fillWidth: true
                    implicitHeight: cardColumn.implicitHeight + 2 * padding
                    padding: page.compact ? 14 : 16
                    blurIntensity: 1
                    readonly property string spokenTitle: modelData.title !== "" ? modelData.title : statusText
                    Accessible.role: Accessible.ListItem
                    Accessible.name: [spokenTitle, statusText, modelData.timeText, qsTrId("currencyAmount").arg(modelData.amountText)]
                                     .filter(s => s.length > 0).join(", ")
                    ColumnLayout {
                        id: cardColumn
                        width: parent.width
                        spacing: 12
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 12
                            Rectangle {
                                width: 44; height: 44; radius: 12
                                color: Theme.colorWithOpacity(card.tone, 0.15)
                                Icon { anchors.centerIn: parent; name: page.statusIcon(card.modelData.statusKind); size: 22; color: card.tone }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 6
                                Text {
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: card.modelData.title !== "" ? card.modelData.title : card.statusText
                                    maximumLineCount: 2
                                    wrapMode: Text.Wrap
                                    elide: Text.ElideRight
                                    font.pixelSize: 15
                                    font.weight: Font.Bold
                                    color: Theme.text
                                    horizontalAlignment: Text.AlignLeft
                                }
                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 8
                                    Rectangle {
                                        objectName: "orderStatusChip"
                                        implicitWidth: chipText.implicitWidth + 12
                                        implicitHeight: chipText.implicitHeight + 4
                                        radius: 6
                                        color: Theme.colorWithOpacity(card.tone, 0.1)
                                        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; id: chipText; textFormat: Text.PlainText; anchors.centerIn: parent; text: card.statusText; font.pixelSize: 11
                                               font.weight: Font.Medium; color: card.tone }
                                    }
                                    Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: card.modelData.timeText; elide: Text.ElideRight
                                           font.pixelSize: 12; color: page.grey; horizontalAlignment: Text.AlignLeft }
                                }
                            }
                            Text {
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                textFormat: Text.PlainText
                                Layout.alignment: Qt.AlignTop
                                text: qsTrId("currencyAmount").arg(card.modelData.amountText)
                                font.pixelSize: 16
                                font.weight: Font.Bold
                                color: Theme.text
                            }
                        }
                        Rectangle { visible: card.modelData.canPay; Layout.fillWidth: true; height: 1; color: Theme.overlayColor }
                        RowLayout {
                            visible: card.modelData.canPay
                            Layout.fillWidth: true
                            spacing: 10
                            GlassButton {
                                objectName: "orderCancelButton"
                                visible: card.modelData.canCancel
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                implicitHeight: 40
                                primary: false
                                text: qsTrId("cancelOrder")
                                label: qsTrId("cancelOrder") + ": " + card.spokenTitle + " (" + card.tradeNo + ")"
                                onTapped: { confirmDialog.tradeNo = card.modelData.tradeNo; confirmDialog.open() }
                            }
                            GlassButton {
                                objectName: "orderPayButton"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                implicitHeight: 40
                                text: qsTrId("pay2")
                                label: qsTrId("pay2") + ": " + card.spokenTitle + ", " + qsTrId("currencyAmount").arg(card.amountText) + " (" + card.tradeNo + ")"
                                tapEnabled: !ctl.busy
                                onTapped: ctl.startPayment(card.modelData.tradeNo)
                            }
                        }
                    }
                }
            }
        }
    }

    StorePaymentMethodDialog {
        id: methodDialog
        parent: T.Overlay.overlay
        methods: ctl.methods
        amountRows: [{ label: qsTrId("orderAmount"), amount: ctl.payingAmountText, warning: false }]
        onChosen: (methodId) => ctl.payWithMethod(methodId)
        onDismissed: ctl.dismissMethods()
    }

    GlassLoadingDialog {
        id: busyDialog
        objectName: "orderPaymentBusy"
        parent: T.Overlay.overlay
        message: ctl.busyText !== "" ? ctl.busyText : qsTrId("processing")
    }

    GlassDialog {
        id: linkDialog
        objectName: "orderPaymentLinkDialog"
        accessibleName: qsTrId("paymentPageOpened")
        parent: T.Overlay.overlay
        property bool reload: false
        onAboutToShow: reload = false
        onClosed: ctl.closeLinkDialog(reload)
        contentItem: ColumnLayout {
            spacing: 14
            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: qsTrId("paymentPageOpened"); font.pixelSize: 20; font.weight: Font.Bold
                   color: Theme.text; wrapMode: Text.Wrap; horizontalAlignment: Text.AlignLeft }
            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: ctl.linkLaunchFailed ? qsTrId("couldNotOpenBrowser") : qsTrId("paymentPageOpenedInBrowser")
                   font.pixelSize: 14; color: page.grey; wrapMode: Text.Wrap; horizontalAlignment: Text.AlignLeft }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: urlText.implicitHeight + 16
                radius: 8
                color: Theme.isLightTheme ? "#F3F4F6" : "#0DFFFFFF"
                TextEdit {
                    id: urlText
                    textFormat: TextEdit.PlainText
                    objectName: "orderPaymentLinkUrl"
                    anchors.fill: parent
                    anchors.margins: 8
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: ctl.linkUrl
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font.pixelSize: 12
                    color: page.grey
                    horizontalAlignment: TextEdit.AlignLeft
                }
            }
            GlassButton {
                objectName: "orderPaymentLinkDone"
                Layout.alignment: Qt.AlignRight
                primary: false
                text: qsTrId("iHavePaid")
                onTapped: { linkDialog.reload = true; linkDialog.close() }
            }
        }
    }

    GlassConfirmDialog {
        id: confirmDialog
        objectName: "orderCancelConfirmDialog"
        parent: T.Overlay.overlay
        property string tradeNo: ""
        icon: "warning"
        title: qsTrId("cancelOrder")
        message: qsTrId("cancelOrderConfirm")
        confirmLabel: qsTrId("confirmCancel")
        destructive: true
        onAnswered: (result) => { if (result === true) ctl.cancelOrder(tradeNo) }
    }
}
