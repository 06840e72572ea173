import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Vabrix.Kit
import Vabrix.Store

// The subscription tab: the current plan's state, expiry and traffic, and the first two plans on sale.
// A chip opens that plan's checkout; the link opens the whole store.
Item {
    id: page
    objectName: "subscriptionPage"
    property var shell: null
    property string title: ""
    readonly property bool compact: Theme.isCompactWidth(width)
    readonly property color grey: Theme.isLightTheme ? "#4A4A6A" : "#9CA3AF"
    readonly property color caption: Theme.isLightTheme ? "#7A7A9A" : "#A8B0BC"
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    SubscriptionPageController { id: ctl; shell: page.shell }
    Component.onCompleted: ctl.load()

    function unitText(key) {
        const t = qsTrId(key)
        return t.startsWith("/") ? t : "/" + t
    }
    // The price as one figure, as a reader says it: "¥15 /mo".
    function priceText(plan) { return qsTrId("currencyAmount").arg(plan.price) + " " + unitText(plan.unitKey) }

    StoreStatusView {
        anchors.fill: parent
        loading: ctl.loading
        hasError: !ctl.loading && ctl.hasError
        error: ctl.error
        retryName: "subscriptionRetry"
        onRetry: ctl.load()
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        visible: !ctl.loading && !ctl.hasError
        contentWidth: width
        contentHeight: column.implicitHeight + (page.compact ? 80 : 48)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: page.compact ? 16 : 24
            y: page.compact ? 16 : 24
            width: scroller.width - 2 * x
            spacing: page.compact ? 16 : 20

            RowLayout {
                Layout.fillWidth: true
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: qsTrId("subscription")
                    font.pixelSize: page.compact ? 22 : 26
                    font.weight: Font.Bold
                    color: Theme.text
                    horizontalAlignment: Text.AlignLeft
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Rectangle {
                    id: stateBadge
                    objectName: "subscriptionStateBadge"
                    property string state: ctl.state
                    readonly property color fg: ctl.state === "active" ? Theme.successForeground
                                              : ctl.state === "expired" ? Theme.onErrorContainer : Theme.textSecondary
                    implicitWidth: stateRow.implicitWidth + 20
                    implicitHeight: stateRow.implicitHeight + 10
                    radius: height / 2
                    color: ctl.state === "active" ? Theme.successBackground
                         : ctl.state === "expired" ? Theme.errorContainer : Theme.colorWithOpacity(Theme.textSecondary, 0.1)
                    border.width: 1
                    border.color: ctl.state === "active" ? Theme.successBorder
                                : ctl.state === "expired" ? Theme.error : Theme.colorWithOpacity(Theme.textSecondary, 0.3)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: stateText.text
                    Row {
                        id: stateRow
                        anchors.centerIn: parent
                        spacing: 6
                        Rectangle { width: 6; height: 6; radius: 3; color: stateBadge.fg; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            id: stateText
                            textFormat: Text.PlainText
                            text: ctl.state === "active" ? qsTrId("subscriptionActive")
                                : ctl.state === "expired" ? qsTrId("expired") : qsTrId("noActivePlan")
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            color: stateBadge.fg
                        }
                    }
                }
            }

            // Usage.
            GlassCard {
                implicitWidth: 200  // the layout sizes it; the content follows the width
                Layout.fillWidth: true
                implicitHeight: usage.implicitHeight + 2 * padding
                padding: page.compact ? 16 : 20
                ColumnLayout {
                    id: usage
                    width: parent.width
                    spacing: page.compact ? 14 : 18
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        Rectangle {
                            width: 44; height: 44; radius: 12
                            gradient: Gradient {
                                GradientStop { position: 0; color: "#F59E0B" }
                                GradientStop { position: 1; color: "#B3F59E0B" }
                            }
                            Icon { anchors.centerIn: parent; name: "workspace_premium"; size: 22; color: "white" }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                textFormat: Text.PlainText
                                objectName: "subscriptionPlanName"
                                Layout.fillWidth: true
                                text: ctl.state === "none" ? qsTrId("noActivePlan") : ctl.planName
                                elide: Text.ElideRight
                                font.pixelSize: 17
                                font.weight: Font.Bold
                                color: Theme.text
                                horizontalAlignment: Text.AlignLeft
                            }
                            Text {
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                textFormat: Text.PlainText
                                visible: ctl.state !== "none"
                                Layout.fillWidth: true
                                text: qsTrId("expireDate") + ": " + (ctl.expiryText !== "" ? ctl.expiryText : qsTrId("permanent"))
                                elide: Text.ElideRight
                                font.pixelSize: 13
                                color: ctl.state === "expired" ? Theme.error : page.grey
                                horizontalAlignment: Text.AlignLeft
                            }
                        }
                        Rectangle {
                            visible: ctl.state !== "none"
                            implicitWidth: tagRow.implicitWidth + 16
                            implicitHeight: tagRow.implicitHeight + 8
                            radius: 8
                            color: "#1AF59E0B"
                            Row {
                                id: tagRow
                                anchors.centerIn: parent
                                spacing: 4
                                Icon { name: "bolt"; size: 14; color: "#F59E0B"; anchors.verticalCenter: parent.verticalCenter }
                                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("currentPlan"); font.pixelSize: 12; color: "#F59E0B" }
                            }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Repeater {
                            model: [
                                { cap: qsTrId("totalTraffic"), value: ctl.totalText, color: Theme.secondary, name: "subscriptionTotal" },
                                { cap: qsTrId("usedTraffic"), value: ctl.usedText, color: Theme.error, name: "subscriptionUsed" },
                                { cap: qsTrId("remainingTraffic"), value: ctl.remainingText, color: Theme.successForeground, name: "subscriptionRemaining" }
                            ]
                            delegate: RowLayout {
                                required property var modelData
                                required property int index
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                spacing: 0
                                Rectangle { visible: index > 0; width: 1; Layout.fillHeight: true; color: Theme.outlineVariant }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 4
                                    // One figure with its caption, as a reader hears it.
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: modelData.cap + ": " + modelData.value
                                    Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: modelData.cap; color: page.caption; font.pixelSize: 12
                                           horizontalAlignment: Text.AlignHCenter; elide: Text.ElideRight }
                                    Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; objectName: modelData.name; Layout.fillWidth: true; text: modelData.value; color: modelData.color
                                           font.pixelSize: page.compact ? 16 : 18; font.weight: Font.Bold; horizontalAlignment: Text.AlignHCenter }
                                }
                            }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        Rectangle {
                            Layout.fillWidth: true
                            height: 6
                            radius: 3
                            color: Theme.isLightTheme ? "#14000000" : "#1AFFFFFF"
                            Rectangle {
                                width: parent.width * ctl.usageFraction
                                height: parent.height
                                radius: 3
                                anchors.left: parent.left
                                gradient: Gradient {
                                    orientation: Gradient.Horizontal
                                    GradientStop { position: 0; color: Theme.successForeground }
                                    GradientStop { position: 1; color: Theme.secondary }
                                }
                            }
                        }
                        Text { textFormat: Text.PlainText; objectName: "subscriptionPercent"; text: ctl.percentText; font.pixelSize: 13; font.weight: Font.Medium; color: page.grey
                               Accessible.role: Accessible.StaticText; Accessible.name: qsTrId("usedTraffic") + ": " + text }
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: qsTrId("plansOnSale")
                    font.pixelSize: 17
                    font.weight: Font.Bold
                    color: Theme.text
                    horizontalAlignment: Text.AlignLeft
                }
                TapArea {
                    objectName: "viewAllPlansButton"
                    label: qsTrId("viewAllPlans")
                    minimumSize: 48
                    implicitWidth: Math.max(48, linkRow.implicitWidth + 16)
                    implicitHeight: 48
                    radius: 10
                    inkEffects: true
                    onTapped: if (page.shell) page.shell.openPlanStore()
                    Row {
                        id: linkRow
                        anchors.centerIn: parent
                        spacing: 4
                        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("viewAllPlans"); color: Theme.primary; font.pixelSize: 14; font.weight: Font.Medium
                               anchors.verticalCenter: parent.verticalCenter }
                        Icon { name: "arrow_forward"; size: 18; color: Theme.primary; anchors.verticalCenter: parent.verticalCenter
                               transform: Scale { xScale: page.LayoutMirroring.enabled ? -1 : 1; origin.x: 9 } }
                    }
                }
            }

            GlassCard {
                implicitWidth: 200  // the layout sizes it; the content follows the width
                Layout.fillWidth: true
                visible: ctl.chips.length === 0
                implicitHeight: 80
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: qsTrId("noPlansAvailable")
                    color: page.grey
                    font.pixelSize: 14
                }
            }
            RowLayout {
                Layout.fillWidth: true
                visible: ctl.chips.length > 0
                spacing: page.compact ? 6 : 8
                Repeater {
                    model: ctl.chips
                    delegate: GlassCard {
                        implicitWidth: 200  // the layout sizes it; the content follows the width
                        id: chip
                        required property var modelData
                        required property int index
                        objectName: "subscriptionPlanChip"
                        property string planName: modelData.name
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        implicitHeight: chipColumn.implicitHeight + 2 * padding
                        padding: page.compact ? 12 : 16
                        selected: index === 0
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData.name + ", " + page.priceText(modelData)
                        Accessible.onPressAction: chipTap.tap()
                        // The card's own entry, as for a screen reader's press: the automation and keyboard reach it.
                        function tap() { chipTap.tap() }
                        TapArea {
                            id: chipTap
                            anchors.fill: parent
                            anchors.margins: -chip.padding
                            radius: chip.radius
                            inkEffects: true
                            minimumSize: 48
                            // The card's stop in the Tab chain (Enter buys); the reader's node is the card itself.
                            activeFocusOnTab: true
                            onTapped: if (page.shell) page.shell.openCheckout(chip.modelData.plan)
                        }
                        ColumnLayout {
                            id: chipColumn
                            width: parent.width
                            spacing: 10
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 8
                                Rectangle {
                                    width: 32; height: 32; radius: 9
                                    color: Theme.isLightTheme ? "#F3F4F6" : "#1AFFFFFF"
                                    StoreGradientFill { visible: chip.index === 0; endColor: Theme.tertiary }
                                    Icon { anchors.centerIn: parent; name: chip.index === 0 ? "workspace_premium" : "diamond"; size: 16
                                           color: chip.index === 0 ? "white" : page.grey }
                                }
                                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: chip.modelData.name; elide: Text.ElideRight; font.pixelSize: 15
                                       font.weight: Font.Bold; color: Theme.text; horizontalAlignment: Text.AlignLeft }
                            }
                            RowLayout {
                                spacing: 1
                                // One figure for a reader, though it shows in three sizes.
                                Accessible.role: Accessible.StaticText
                                Accessible.name: page.priceText(chip.modelData)
                                Text { textFormat: Text.PlainText; text: "¥"; font.pixelSize: 14; font.weight: Font.Bold; color: Theme.text; Layout.alignment: Qt.AlignBaseline }
                                Text { textFormat: Text.PlainText; text: chip.modelData.price; font.pixelSize: 20; font.weight: Font.ExtraBold; color: Theme.text
                                       Layout.alignment: Qt.AlignBaseline }
                                Text { textFormat: Text.PlainText; text: page.unitText(chip.modelData.unitKey); font.pixelSize: 12; color: page.grey
                                       Layout.alignment: Qt.AlignBaseline }
                            }
                        }
                    }
                }
            }
        }
    }
}
