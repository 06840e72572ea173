import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Vabrix.Kit
import Vabrix.Home

// The connection history side page (the shell draws its back button and title): one card per finished
// session, newest first; a swipe towards the start edge removes a session, the header clears them all
// after a confirmation, a tap opens the detail sheet with the session report and its copy actions.
Item {
    id: page
    objectName: "connectionHistoryPage"
    property var shell: null
    property string title: ""
    property bool opaque: false
    readonly property bool compact: Theme.isCompactWidth(width)
    readonly property bool rtl: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.enabled: rtl
    LayoutMirroring.childrenInherit: true

    property ConnectionHistoryController history: ConnectionHistoryController {}

    function showDetail(key) {
        const d = history.detail(key)
        if (!d.rows)
            return
        detailSheet.detail = d
        detailSheet.open()
    }
    function copyAndClose(text) {
        history.copy(text)
        detailSheet.close()
    }

    Rectangle {
        anchors.fill: parent
        visible: page.opaque
        color: Theme.scaffoldBackground
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: page.compact ? 12 : 20
            y: 16
            width: scroller.width - 2 * x
            spacing: 10

            RowLayout {
                Layout.fillWidth: true
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: qsTrId("localRecordsOnlyNote")
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    color: Theme.textMuted
                    horizontalAlignment: Text.AlignLeft
                }
                TapArea {
                    objectName: "clearHistoryButton"
                    visible: page.history.count > 0
                    Layout.preferredWidth: clearRow.implicitWidth + 20
                    Layout.preferredHeight: 36
                    radius: 10
                    inkEffects: true
                    label: qsTrId("clearAll")
                    onTapped: clearDialog.open()
                    Row {
                        id: clearRow
                        anchors.centerIn: parent
                        spacing: 4
                        Icon { anchors.verticalCenter: parent.verticalCenter; name: "delete"; size: 18; color: Theme.error }
                        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; text: qsTrId("clearAll"); color: Theme.error; font.pixelSize: 14 }
                    }
                }
            }
            Item { Layout.preferredHeight: 4 }

            Rectangle {
                objectName: "historyEmpty"
                visible: page.history.count === 0
                Layout.fillWidth: true
                Layout.preferredHeight: 120
                radius: 16
                color: Theme.isLightTheme ? Qt.rgba(1, 1, 1, 0.6) : Qt.rgba(1, 1, 1, 0.05)
                border.width: 1
                border.color: Theme.overlayColor
                Text {
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    width: parent.width - 32
                    text: qsTrId("noLocalConnectionRecords")
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.textMuted
                    font.pixelSize: 14
                }
            }

            Repeater {
                model: page.history.entries
                delegate: Item {
                    id: cardHolder
                    required property var modelData
                    objectName: "historyCard"
                    property string entryKey: modelData.key
                    Layout.fillWidth: true
                    Layout.preferredHeight: card.implicitHeight
                    clip: true
                    // Towards the start edge only: left in left-to-right layouts, right in right-to-left ones.
                    readonly property real direction: page.rtl ? 1 : -1

                    Rectangle {
                        anchors.fill: parent
                        radius: 16
                        color: Theme.colorWithOpacity("#EF4444", 0.15)
                        visible: card.x !== 0
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.right: parent.right
                            anchors.rightMargin: 20
                            name: "delete"; size: 22; color: "#EF4444"
                        }
                    }

                    Rectangle {
                        id: card
                        width: parent.width
                        implicitHeight: cardColumn.implicitHeight + 28
                        height: implicitHeight
                        radius: 16
                        color: Theme.isLightTheme ? Qt.rgba(1, 1, 1, 0.75) : Qt.rgba(0.12, 0.12, 0.16, 0.95)
                        border.width: 1
                        border.color: Theme.overlayColor
                        Behavior on x { enabled: !swipe.drag.active; NumberAnimation { duration: 150 } }

                        RowLayout {
                            anchors.fill: parent
                            anchors.margins: 14
                            spacing: 10
                            ColumnLayout {
                                id: cardColumn
                                Layout.fillWidth: true
                                spacing: 4
                                Text {
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: cardHolder.modelData.node
                                    elide: Text.ElideRight
                                    font.pixelSize: 15; font.weight: Font.DemiBold
                                    color: Theme.text
                                    horizontalAlignment: Text.AlignLeft
                                }
                                Text {
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    textFormat: Text.PlainText
                                    text: qsTrId("sessionTime") + ": " + cardHolder.modelData.date
                                    font.pixelSize: 12; color: Theme.textMuted
                                }
                                Row {
                                    spacing: 12
                                    Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("upload2") + ": " + cardHolder.modelData.upload; font.pixelSize: 12; color: Theme.textMuted }
                                    Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("download2") + ": " + cardHolder.modelData.download; font.pixelSize: 12; color: Theme.textMuted }
                                }
                                Text {
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    textFormat: Text.PlainText
                                    visible: cardHolder.modelData.duration.length > 0
                                    text: qsTrId("duration") + ": " + cardHolder.modelData.duration
                                    font.pixelSize: 12; color: Theme.textSubtle
                                }
                            }
                            Icon {
                                name: page.rtl ? "chevron_left" : "chevron_right"
                                size: 20; color: Theme.textMuted
                            }
                        }

                        MouseArea {
                            id: swipe
                            anchors.fill: parent
                            drag.target: card
                            drag.axis: Drag.XAxis
                            drag.minimumX: cardHolder.direction < 0 ? -card.width : 0
                            drag.maximumX: cardHolder.direction < 0 ? 0 : card.width
                            drag.filterChildren: true
                            onReleased: {
                                if (Math.abs(card.x) > card.width * 0.4)
                                    page.history.remove(cardHolder.entryKey)
                                else
                                    card.x = 0
                            }
                            onClicked: if (Math.abs(card.x) < 4) page.showDetail(cardHolder.entryKey)
                        }
                        TapArea {
                            anchors.fill: parent
                            z: -1
                            // The card's figures, as a reader hears the card.
                            label: [cardHolder.modelData.node, qsTrId("sessionTime") + ": " + cardHolder.modelData.date,
                                    qsTrId("upload2") + ": " + cardHolder.modelData.upload,
                                    qsTrId("download2") + ": " + cardHolder.modelData.download,
                                    cardHolder.modelData.duration.length > 0 ? qsTrId("duration") + ": " + cardHolder.modelData.duration : ""]
                                   .filter(s => s.length > 0).join(", ")
                            onTapped: page.showDetail(cardHolder.entryKey)
                        }
                    }
                }
            }
        }
    }

    GlassConfirmDialog {
        id: clearDialog
        objectName: "clearHistoryDialog"
        parent: T.Overlay.overlay
        icon: "delete"
        destructive: true
        title: qsTrId("clearAll")
        message: qsTrId("clearAllHistoryConfirm")
        onAnswered: (result) => { if (result === true) page.history.clearAll() }
    }

    Popup {
        id: detailSheet
        objectName: "historyDetailSheet"
        property var detail: ({})
        parent: T.Overlay.overlay
        modal: true
        // It takes the keyboard focus as it opens, so Tab goes round what it holds.
        focus: true
        // A reader hears the sheet by its name: the frame Qt makes around a popup's content is a page whose
        // title is that name.
        readonly property string accessibleName: qsTrId("sessionDetailsName")
        onAccessibleNameChanged: if (contentItem && contentItem.parent && ("title" in contentItem.parent)) contentItem.parent.title = accessibleName
        Component.onCompleted: if (contentItem && contentItem.parent && ("title" in contentItem.parent)) contentItem.parent.title = accessibleName
        onOpened: copyFullReport.forceActiveFocus(Qt.TabFocusReason)
        padding: 0
        width: parent ? Math.min(parent.width, 640) : 480
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height : 0
        height: Math.min(sheetColumn.implicitHeight + 24, (parent ? parent.height : 600) * 0.7)
        T.Overlay.modal: Rectangle { color: "#66000000" }
        background: Rectangle {
            color: Theme.isLightTheme ? "#F8F8FC" : "#181820"
            radius: 24
            Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: 24; color: parent.color }
        }
        contentItem: Flickable {
            LayoutMirroring.enabled: page.rtl
            LayoutMirroring.childrenInherit: true
            contentWidth: width
            contentHeight: sheetColumn.implicitHeight + 24
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ColumnLayout {
                id: sheetColumn
                x: 20
                y: 10
                width: parent.width - 40
                spacing: 10
                Rectangle { Layout.alignment: Qt.AlignHCenter; width: 36; height: 4; radius: 2; color: Theme.textMuted; opacity: 0.5 }
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: qsTrId("node")
                        font.pixelSize: 18; font.weight: Font.Bold
                        color: Theme.text
                        horizontalAlignment: Text.AlignLeft
                    }
                    TapArea {
                        id: copyFullReport
                        objectName: "copyFullReportButton"
                        width: 40; height: 40
                        radius: 20
                        inkEffects: true
                        label: qsTrId("copyWholeSession")
                        onTapped: page.copyAndClose(detailSheet.detail.fullText)
                        Icon { anchors.centerIn: parent; name: "content_copy"; size: 20; color: Theme.text }
                        ToolTip.visible: copyHover.hovered
                        ToolTip.text: qsTrId("copyWholeSession")
                        HoverHandler { id: copyHover }
                    }
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: Theme.divider }
                Repeater {
                    model: detailSheet.detail.rows || []
                    RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 8
                        Text {
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            textFormat: Text.PlainText
                            Layout.preferredWidth: 100
                            text: modelData.label
                            color: Theme.textMuted
                            font.pixelSize: 13
                            elide: Text.ElideRight
                            horizontalAlignment: Text.AlignLeft
                        }
                        Text {
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: modelData.value
                            color: Theme.text
                            font.pixelSize: 13
                            font.family: modelData.mono ? "monospace" : Theme.fontFamily
                            wrapMode: Text.WrapAnywhere
                            horizontalAlignment: Text.AlignLeft
                        }
                    }
                }
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    textFormat: Text.PlainText
                    Layout.topMargin: 6
                    text: qsTrId("connectionLog")
                    font.pixelSize: 14; font.weight: Font.DemiBold
                    color: Theme.text
                }
                ReportBox {
                    objectName: "sessionReportBox"
                    text: detailSheet.detail.report || ""
                    onLongPressed: page.copyAndClose(text)
                }
                RowLayout {
                    visible: (detailSheet.detail.accessLog || "").length > 0
                    Layout.topMargin: 6
                    Text {
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        textFormat: Text.PlainText
                        text: qsTrId("accessedDomains")
                        font.pixelSize: 14; font.weight: Font.DemiBold
                        color: Theme.text
                    }
                    TapArea {
                        width: 32; height: 32; radius: 16
                        inkEffects: true
                        objectName: "copyAccessedDomainsButton"
                        label: qsTrId("copyAccessedDomains")
                        onTapped: page.copyAndClose(detailSheet.detail.accessLog)
                        Icon { anchors.centerIn: parent; name: "content_copy"; size: 16; color: Theme.text }
                    }
                }
                ReportBox {
                    visible: text.length > 0
                    text: detailSheet.detail.accessLog || ""
                    onLongPressed: page.copyAndClose(text)
                }
            }
        }
    }

    component ReportBox: Rectangle {
        id: box
        property string text: ""
        signal longPressed()
        Layout.fillWidth: true
        implicitHeight: reportText.implicitHeight + 24
        radius: 12
        color: Theme.isLightTheme ? "#EEF0F4" : "#0F1014"
        border.width: 1
        border.color: Theme.overlayColor
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            id: reportText
            textFormat: Text.PlainText
            x: 12; y: 12
            width: parent.width - 24
            text: box.text
            font.family: "monospace"
            font.pixelSize: 12
            lineHeight: 1.5
            wrapMode: Text.WrapAnywhere
            color: Theme.text
            // Report lines are English and keep their left-to-right order in every language.
            LayoutMirroring.enabled: false
            horizontalAlignment: Text.AlignLeft
        }
        MouseArea { anchors.fill: parent; onPressAndHold: box.longPressed() }
    }
}
