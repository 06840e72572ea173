import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vabrix.Kit
import Vabrix.Store

// The checkout of the plan the shell holds: period chips, coupon, balance against the total, and the pay
// bar. The dialogs follow the controller's phase. The shell draws the header (back and title).
Item {
    id: page
    objectName: "v2BoardOrderScreen"
    property var shell: null
    property alias controller: ctl
    readonly property bool compact: Theme.isCompactWidth(width)
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    CheckoutController {
        id: ctl
        plan: page.shell ? page.shell.checkoutPlan : null
        onSucceeded: if (page.shell) page.shell.onCheckoutSuccess()
    }
    Component.onDestruction: ctl.close()

    function syncDialogs() {
        if (ctl.phase === CheckoutController.ChoosingMethod) methodDialog.open(); else if (methodDialog.opened) { methodDialog.answered = true; methodDialog.close() }
        if (ctl.phase === CheckoutController.PaymentOpened) openedDialog.open(); else openedDialog.close()
        if (ctl.phase === CheckoutController.Succeeded) successDialog.open(); else successDialog.close()
    }
    Connections {
        target: ctl
        function onChanged() { page.syncDialogs() }
    }

    readonly property color successColor: Theme.successForeground
    readonly property color warningColor: Theme.warningForeground

    Text {
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        textFormat: Text.PlainText
        objectName: "checkoutNoPlan"
        anchors.centerIn: parent
        visible: page.shell !== null && page.shell.checkoutPlan !== null && page.shell.checkoutPlan !== undefined && !ctl.hasPlan
        text: qsTrId("planUnavailable")
        color: Theme.textSecondary
        font.pixelSize: 15
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        anchors.bottomMargin: bar.height
        visible: ctl.hasPlan
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            y: 20
            width: Math.min(scroller.width - 40, 720)
            x: Math.max(20, (scroller.width - width) / 2)
            spacing: 20

            // The plan.
            GlassCard {
                implicitWidth: 200  // the layout sizes it; the content follows the width
                Layout.fillWidth: true
                implicitHeight: planRow.implicitHeight + 2 * padding
                selected: true
                RowLayout {
                    id: planRow
                    width: parent.width
                    spacing: 14
                    Rectangle {
                        width: 48; height: 48; radius: 14
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: Theme.primary }
                            GradientStop { position: 1; color: Theme.secondary }
                        }
                        Icon { anchors.centerIn: parent; name: "workspace_premium"; size: 24; color: "white" }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; objectName: "checkoutPlanName"; Layout.fillWidth: true; text: ctl.planName; elide: Text.ElideRight
                               font.pixelSize: 18; font.weight: Font.Bold; color: Theme.text; horizontalAlignment: Text.AlignLeft }
                        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: ctl.trafficText; color: Theme.textSecondary; font.pixelSize: 13
                               horizontalAlignment: Text.AlignLeft }
                    }
                }
            }

            // Periods.
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 10
                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("subscriptionPeriod"); font.pixelSize: 15; font.weight: Font.Bold; color: Theme.text
                       Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    textFormat: Text.PlainText
                    objectName: "checkoutNoPeriod"
                    visible: !ctl.canOrder
                    Layout.fillWidth: true
                    text: qsTrId("noPeriodOffered")
                    wrapMode: Text.Wrap
                    color: Theme.warningForeground
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignLeft
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 10
                    // The periods are one choice: one Tab stop (the chosen period), the arrow keys move the
                    // choice along the row, and a reader hears each as a radio button, checked or not.
                    Repeater {
                        id: periodChips
                        objectName: "checkoutPeriodChips"
                        // By count: a new choice (which reads the periods again) keeps the chips, and the focus
                        // on the one it moved to.
                        model: (ctl.periods || []).length
                        readonly property bool anySelected: {
                            const periods = ctl.periods || []
                            for (let i = 0; i < periods.length; ++i)
                                if (periods[i].key === ctl.selectedPeriod)
                                    return true
                            return false
                        }
                        function moveFrom(at, step) {
                            for (let k = 1; k < count; ++k) {
                                const next = itemAt((at + k * step + count * k) % count)
                                if (next && next.tapEnabled) {
                                    // The focus first: a chip still holding it could not stop being a Tab stop.
                                    next.forceActiveFocus(Qt.TabFocusReason)
                                    ctl.selectedPeriod = next.periodKey
                                    return
                                }
                            }
                        }
                        delegate: TapArea {
                            id: chip
                            required property int index
                            readonly property var modelData: (ctl.periods || [])[index] || ({ "key": "", "labelKey": "", "price": "" })
                            readonly property bool selected: ctl.selectedPeriod === modelData.key
                            objectName: "checkoutPeriodChip"
                            property string periodKey: modelData.key
                            width: Math.max(112, chipColumn.implicitWidth + 28)
                            height: 64
                            radius: 14
                            label: qsTrId(modelData.labelKey) + " " + qsTrId("currencyAmount").arg(modelData.price)
                            tapEnabled: !ctl.processing
                            onTapped: ctl.selectedPeriod = modelData.key
                            tabStop: selected || !periodChips.anySelected
                            readonly property int forward: chip.LayoutMirroring.enabled ? -1 : 1
                            Keys.onRightPressed: event => { periodChips.moveFrom(index, chip.forward); event.accepted = true }
                            Keys.onLeftPressed: event => { periodChips.moveFrom(index, -chip.forward); event.accepted = true }
                            Keys.onDownPressed: event => { periodChips.moveFrom(index, 1); event.accepted = true }
                            Keys.onUpPressed: event => { periodChips.moveFrom(index, -1); event.accepted = true }
                            Accessible.role: Accessible.RadioButton
                            Accessible.checkable: true
                            Accessible.checked: selected
                            Rectangle {
                                anchors.fill: parent
                                radius: 14
                                color: "#1AFFFFFF"
                                border.width: chip.selected ? 0 : 1
                                border.color: Theme.outline
                                StoreGradientFill { visible: chip.selected }
                            }
                            Column {
                                id: chipColumn
                                anchors.centerIn: parent
                                spacing: 2
                                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; text: qsTrId(chip.modelData.labelKey)
                                       font.pixelSize: 13; color: chip.selected ? "white" : Theme.textSecondary }
                                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; text: qsTrId("currencyAmount").arg(chip.modelData.price)
                                       font.pixelSize: 17; font.weight: Font.Bold; color: chip.selected ? "white" : Theme.text }
                            }
                        }
                    }
                }
            }

            // Coupon.
            ColumnLayout {
                Layout.fillWidth: true
                visible: ctl.couponEnabled
                spacing: 10
                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("couponOptional"); font.pixelSize: 15; font.weight: Font.Bold; color: Theme.text
                       Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
                GlassTextField {
                    objectName: "checkoutCouponField"
                    Layout.fillWidth: true
                    label: qsTrId("enterCouponCode")
                    leadingIcon: "local_offer"
                    text: ctl.coupon
                    enabled: !ctl.processing
                    onTextEdited: ctl.coupon = text
                    onAccepted: ctl.applyCoupon()
                    trailing: GlassButton {
                        objectName: "checkoutApplyCoupon"
                        height: 40
                        width: Math.max(88, implicitWidth - 16)
                        primary: false
                        text: qsTrId("applyCoupon")
                        busy: ctl.couponChecking
                        tapEnabled: ctl.coupon.trim() !== "" && !ctl.couponChecking && !ctl.processing
                                    && ctl.phase === CheckoutController.Idle
                        onTapped: ctl.applyCoupon()
                    }
                }
            }
            Text {
                textFormat: Text.PlainText
                objectName: "checkoutStatusText"
                Layout.fillWidth: true
                visible: ctl.statusText !== "" && !ctl.processing
                // A link no browser opened is shown on a line of its own below, with its copy button.
                text: ctl.paymentLink !== "" ? ctl.statusText.replace(ctl.paymentLink, "").trim() : ctl.statusText
                // Words break between words; only a word longer than the line breaks inside.
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                font.pixelSize: 13
                color: ctl.statusIsError ? Theme.error : page.successColor
                horizontalAlignment: Text.AlignLeft
                // An error is said as it appears, the link included.
                Accessible.role: ctl.statusIsError ? Accessible.AlertMessage : Accessible.StaticText
                Accessible.name: ctl.statusText
            }
            RowLayout {
                objectName: "checkoutPaymentLinkRow"
                Layout.fillWidth: true
                visible: ctl.paymentLink !== "" && !ctl.processing
                spacing: 10
                // One long word: it breaks anywhere, and can be selected as well as copied.
                TextEdit {
                    objectName: "checkoutPaymentLink"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.WrapAnywhere
                    text: ctl.paymentLink
                    font.pixelSize: 13
                    color: Theme.text
                    selectionColor: Theme.colorWithOpacity(Theme.primary, 0.35)
                    selectedTextColor: Theme.text
                    horizontalAlignment: TextEdit.AlignLeft
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                GlassButton {
                    objectName: "checkoutCopyPaymentLink"
                    Layout.alignment: Qt.AlignVCenter
                    Layout.preferredHeight: 40
                    primary: false
                    text: qsTrId("copyLink")
                    onTapped: if (ctl.copyPaymentLink()) ToastCenter.showSuccessToast(qsTrId("copiedToClipboard"))
                }
            }

            // Balance.
            GlassCard {
                implicitWidth: 200  // the layout sizes it; the content follows the width
                Layout.fillWidth: true
                implicitHeight: balanceColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: balanceColumn
                    width: parent.width
                    spacing: 14
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        Rectangle {
                            width: 40; height: 40; radius: 12
                            color: ctl.covered ? Theme.successBackground : Theme.warningBackground
                            border.width: 1
                            border.color: ctl.covered ? Theme.successBorder : Theme.warningBorder
                            Icon { anchors.centerIn: parent; name: "account_balance_wallet"; size: 20
                                   color: ctl.covered ? page.successColor : page.warningColor }
                        }
                        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: qsTrId("accountBalance"); font.pixelSize: 15; color: Theme.text
                               horizontalAlignment: Text.AlignLeft; elide: Text.ElideRight }
                        Spinner { visible: ctl.loadingData; running: visible; size: 18 }
                        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; objectName: "checkoutBalanceText"; text: qsTrId("currencyAmount").arg(ctl.balanceText); font.pixelSize: 18; font.weight: Font.Bold
                               color: ctl.covered ? page.successColor : Theme.text }
                    }
                    Rectangle {
                        visible: ctl.canOrder || ctl.loadError !== ""
                        Layout.fillWidth: true
                        implicitHeight: note.implicitHeight + 20
                        radius: 10
                        color: ctl.loadError !== "" ? Theme.errorContainer : (ctl.covered ? Theme.successBackground : Theme.warningBackground)
                        border.width: 1
                        border.color: ctl.loadError !== "" ? Theme.error : (ctl.covered ? Theme.successBorder : Theme.warningBorder)
                        RowLayout {
                            id: note
                            anchors.fill: parent
                            anchors.margins: 10
                            spacing: 8
                            Icon { name: ctl.loadError !== "" ? "error" : (ctl.covered ? "check_circle" : "info"); size: 18
                                   color: ctl.loadError !== "" ? Theme.onErrorContainer : (ctl.covered ? page.successColor : page.warningColor) }
                            Text {
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                textFormat: Text.PlainText
                                objectName: ctl.loadError !== "" ? "checkoutLoadError" : "checkoutBalanceNote"
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                font.pixelSize: 13
                                horizontalAlignment: Text.AlignLeft
                                color: ctl.loadError !== "" ? Theme.onErrorContainer : (ctl.covered ? page.successColor : page.warningColor)
                                text: ctl.loadError !== "" ? ctl.loadError
                                      : (ctl.covered ? qsTrId("balanceSufficient") : qsTrId("notEnoughBalance").arg(ctl.shortfallText))
                            }
                            GlassButton {
                                objectName: "checkoutRetryLoad"
                                visible: ctl.loadError !== ""
                                primary: false
                                implicitHeight: 36
                                text: qsTrId("retry")
                                onTapped: ctl.reloadData()
                            }
                        }
                    }
                }
            }
            Item { Layout.preferredHeight: 20 }
        }
    }

    // The pay bar.
    Rectangle {
        id: bar
        visible: ctl.hasPlan
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: visible ? barRow.implicitHeight + 40 : 0
        color: Theme.isLightTheme ? "#F2FFFFFF" : "#E6181820"
        Rectangle { anchors.top: parent.top; width: parent.width; height: 1; color: Theme.overlayColor }
        RowLayout {
            id: barRow
            anchors.fill: parent
            anchors.margins: 20
            spacing: 16
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Accessible.role: Accessible.StaticText
                Accessible.name: (ctl.covered ? qsTrId("orderAmount") : qsTrId("stillNeedToPay")) + ": "
                                 + qsTrId("currencyAmount").arg(ctl.covered ? ctl.totalText : ctl.shortfallText)
                                 + (ctl.covered ? "" : ", " + orderTotal.text)
                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: ctl.covered ? qsTrId("orderAmount") : qsTrId("stillNeedToPay"); color: Theme.textSecondary
                       font.pixelSize: 13; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft; elide: Text.ElideRight }
                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; objectName: "checkoutTotalText"; text: qsTrId("currencyAmount").arg(ctl.covered ? ctl.totalText : ctl.shortfallText)
                       font.pixelSize: 26; font.weight: Font.ExtraBold; color: Theme.text
                       Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
                // What the order costs after the coupon, when the line above tells only what is still to pay.
                Text { id: orderTotal; objectName: "checkoutOrderTotal"; Accessible.role: Accessible.StaticText; Accessible.name: text
                       textFormat: Text.PlainText; visible: !ctl.covered && ctl.canOrder
                       text: qsTrId("orderAmount") + ": " + qsTrId("currencyAmount").arg(ctl.totalFixedText)
                       font.pixelSize: 12; color: Theme.textSecondary; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft; elide: Text.ElideRight }
            }
            GlassButton {
                objectName: "checkoutPayButton"
                Layout.preferredWidth: Math.max(120, implicitWidth)
                text: ctl.covered ? qsTrId("payWithBalance") : qsTrId("pay2")
                tapEnabled: ctl.canOrder && !ctl.processing && !ctl.couponChecking && ctl.phase === CheckoutController.Idle
                busy: ctl.processing
                onTapped: ctl.submit()
            }
        }
    }

    // Processing overlay: covers everything so no second purchase starts.
    Rectangle {
        anchors.fill: parent
        visible: ctl.processing
        color: "#8A000000"
        // Only holds the pointer off the page below while the purchase runs: nothing to press.
        MouseArea { anchors.fill: parent; hoverEnabled: true; Accessible.ignored: true }
        ColumnLayout {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 420)
            spacing: 16
            Spinner { Layout.alignment: Qt.AlignHCenter; size: 40; running: ctl.processing }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                objectName: "checkoutProcessingText"
                Layout.fillWidth: true
                visible: ctl.statusText !== ""
                text: ctl.statusText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: ctl.statusIsError ? Theme.error : "white"
                font.pixelSize: 15
            }
        }
    }

    StorePaymentMethodDialog {
        id: methodDialog
        parent: T.Overlay.overlay
        methods: ctl.methods
        amountRows: [
            { kind: "balance", label: qsTrId("balance"), amount: ctl.balanceText, warning: false },
            { kind: "total", label: qsTrId("orderAmount"), amount: ctl.totalFixedText, warning: false },
            { kind: "shortfall", label: qsTrId("stillNeedToPay"), amount: ctl.shortfallText, warning: true }
        ]
        onChosen: (methodId) => ctl.chooseMethod(methodId)
        onDismissed: ctl.dismissMethods()
    }

    GlassDialog {
        id: openedDialog
        objectName: "paymentOpenedDialog"
        accessibleName: qsTrId("paymentPageOpened")
        parent: T.Overlay.overlay
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        onClosed: ctl.closePaymentDialog()
        contentItem: ColumnLayout {
            spacing: 14
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 64; height: 64; radius: 32
                color: Theme.colorWithOpacity(Theme.primary, 0.1)
                border.width: 1
                border.color: Theme.colorWithOpacity(Theme.primary, 0.3)
                Icon { anchors.centerIn: parent; name: "open_in_new"; size: 28; color: Theme.primary }
            }
            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: qsTrId("paymentPageOpened"); horizontalAlignment: Text.AlignHCenter
                   font.pixelSize: 20; font.weight: Font.Bold; color: Theme.text; wrapMode: Text.Wrap }
            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: qsTrId("paymentPageOpenComeBack"); horizontalAlignment: Text.AlignHCenter
                   font.pixelSize: 14; color: Theme.textSecondary; wrapMode: Text.Wrap }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                objectName: "paymentOpenedStatus"
                Layout.fillWidth: true
                visible: ctl.statusIsError && ctl.statusText !== ""
                text: ctl.statusText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: Theme.error
            }
            GlassButton {
                objectName: "paymentDoneButton"
                Layout.fillWidth: true
                Layout.topMargin: 6
                text: qsTrId("iHavePaid")
                busy: ctl.processing
                tapEnabled: !ctl.processing
                onTapped: ctl.confirmPaid()
            }
            GlassButton {
                objectName: "paymentDialogClose"
                Layout.fillWidth: true
                primary: false
                text: qsTrId("closeDialog")
                onTapped: openedDialog.close()
            }
        }
    }

    GlassDialog {
        id: successDialog
        objectName: "checkoutSuccessDialog"
        accessibleName: qsTrId("purchaseSuccessful")
        parent: T.Overlay.overlay
        onClosed: ctl.finish()
        contentItem: ColumnLayout {
            spacing: 14
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 64; height: 64; radius: 32
                color: Theme.successBackground
                border.width: 1
                border.color: Theme.successBorder
                Icon { anchors.centerIn: parent; name: "check"; size: 32; color: page.successColor }
            }
            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: qsTrId("purchaseSuccessful"); horizontalAlignment: Text.AlignHCenter
                   font.pixelSize: 20; font.weight: Font.Bold; color: Theme.text; wrapMode: Text.Wrap }
            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: ctl.statusText; horizontalAlignment: Text.AlignHCenter
                   font.pixelSize: 14; color: Theme.textSecondary; wrapMode: Text.Wrap }
            GlassButton {
                objectName: "checkoutSuccessConfirm"
                Layout.fillWidth: true
                Layout.topMargin: 6
                text: qsTrId("confirm")
                onTapped: successDialog.close()
            }
        }
    }
}
