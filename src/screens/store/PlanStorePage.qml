import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Vabrix.Kit
import Vabrix.Store

// The plan store: one card per plan on sale; a tap hands the plan to the shell's checkout. The shell
// draws the header (back and title).
Item {
    id: page
    objectName: "planStorePage"
    property var shell: null
    readonly property bool compact: Theme.isCompactWidth(width)
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    PlanStoreController { id: ctl }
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
        empty: !ctl.loading && !ctl.hasError && ctl.plans.length === 0
        emptyText: qsTrId("noPlansAvailable")
        retryName: "planStoreRetry"
        onRetry: ctl.load()
    }

    Flickable {
        id: list
        anchors.fill: parent
        visible: !ctl.loading && !ctl.hasError && ctl.plans.length > 0
        contentWidth: width
        contentHeight: column.implicitHeight + 2 * pad
        readonly property real pad: page.compact ? 16 : 24
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.vertical: ScrollBar {}
        // Pull to refresh.
        onDragEnded: if (contentY < -64) ctl.load()

        ColumnLayout {
            id: column
            x: list.pad
            y: list.pad
            width: list.width - 2 * list.pad
            spacing: page.compact ? 12 : 16

            Repeater {
                model: ctl.plans
                delegate: GlassCard {
                    implicitWidth: 200  // the layout sizes it; the content follows the width
                    id: card
                    required property var modelData
                    required property int index
                    readonly property bool highlighted: modelData.highlighted
                    objectName: "planCard"
                    property string planName: modelData.name
                    property int planId: modelData.planId
                    Layout.fillWidth: true
                    implicitHeight: body.implicitHeight + 2 * padding
                    padding: page.compact ? 16 : 20
                    blurIntensity: 1
                    selected: highlighted
                    accentColor: Theme.primary
                    Accessible.role: Accessible.Button
                    // Every figure of the card, in the order it shows them, then what a press does.
                    Accessible.name: [modelData.name,
                                      modelData.feature !== "" ? modelData.feature : qsTrId("globalPremiumNodeAccess"),
                                      modelData.trafficText, page.priceText(modelData),
                                      qsTrId("buyNow")].filter(s => s.length > 0).join(", ")
                    Accessible.onPressAction: tapArea.tap()
                    // The card's own entry, as for a screen reader's press: the automation and keyboard reach it.
                    function tap() { tapArea.tap() }

                    TapArea {
                        id: tapArea
                        anchors.fill: parent
                        anchors.margins: -card.padding
                        radius: card.radius
                        inkEffects: true
                        // The card's stop in the Tab chain (Enter buys); the reader's node is the card itself.
                        activeFocusOnTab: true
                        onTapped: if (page.shell) page.shell.openCheckout(card.modelData.plan)
                    }
                    ColumnLayout {
                        id: body
                        width: parent.width
                        spacing: 14
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 14
                            Rectangle {
                                Layout.preferredWidth: page.compact ? 40 : 44
                                Layout.preferredHeight: Layout.preferredWidth
                                radius: 12
                                color: Theme.isLightTheme ? "#F3F4F6" : "#1AFFFFFF"
                                StoreGradientFill { visible: card.highlighted }
                                Icon {
                                    anchors.centerIn: parent
                                    name: card.highlighted ? "workspace_premium" : "diamond"
                                    size: page.compact ? 20 : 22
                                    color: card.highlighted ? "white" : Theme.textSecondary
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 4
                                Text {
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: card.modelData.name
                                    elide: Text.ElideRight
                                    font.pixelSize: page.compact ? 16 : 18
                                    font.weight: Font.Bold
                                    color: Theme.text
                                    horizontalAlignment: Text.AlignLeft
                                }
                                Text {
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: card.modelData.feature !== "" ? card.modelData.feature : qsTrId("globalPremiumNodeAccess")
                                    elide: Text.ElideRight
                                    maximumLineCount: 2
                                    wrapMode: Text.Wrap
                                    font.pixelSize: 13
                                    color: Theme.textSecondary
                                    horizontalAlignment: Text.AlignLeft
                                }
                            }
                            Rectangle {
                                visible: card.modelData.trafficText !== ""
                                Layout.alignment: Qt.AlignTop
                                implicitWidth: badge.implicitWidth + 16
                                implicitHeight: badge.implicitHeight + 8
                                radius: 8
                                color: Theme.colorWithOpacity(Theme.secondary, 0.1)
                                border.width: 1
                                border.color: Theme.colorWithOpacity(Theme.secondary, 0.3)
                                Text {
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    id: badge
                                    textFormat: Text.PlainText
                                    anchors.centerIn: parent
                                    text: card.modelData.trafficText
                                    font.pixelSize: 12
                                    font.weight: Font.Bold
                                    color: Theme.secondary
                                }
                            }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            // One figure for a reader, though it shows in three sizes.
                            RowLayout {
                                spacing: 2
                                Accessible.role: Accessible.StaticText
                                Accessible.name: page.priceText(card.modelData)
                                Text {
                                    textFormat: Text.PlainText
                                    text: "¥"
                                    font.pixelSize: 16
                                    font.weight: Font.Bold
                                    color: card.highlighted ? Theme.primary : Theme.text
                                    Layout.alignment: Qt.AlignBaseline
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    text: card.modelData.price
                                    font.pixelSize: page.compact ? 26 : 30
                                    font.weight: Font.ExtraBold
                                    color: card.highlighted ? Theme.primary : Theme.text
                                    Layout.alignment: Qt.AlignBaseline
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    text: page.unitText(card.modelData.unitKey)
                                    font.pixelSize: 13
                                    color: Theme.textSecondary
                                    Layout.alignment: Qt.AlignBaseline
                                }
                            }
                            Item { Layout.fillWidth: true }
                            Rectangle {
                                implicitWidth: buy.implicitWidth + 32
                                implicitHeight: 36
                                radius: 18
                                color: Theme.isLightTheme ? "#F3F4F6" : "#1AFFFFFF"
                                StoreGradientFill { visible: card.highlighted }
                                Text {
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    id: buy
                                    textFormat: Text.PlainText
                                    anchors.centerIn: parent
                                    text: qsTrId("buyNow")
                                    font.pixelSize: 14
                                    font.weight: Font.Bold
                                    color: card.highlighted ? "white" : Theme.text
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
