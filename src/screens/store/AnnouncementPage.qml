import QtQuick
import QtQuick.Controls
import Vabrix.Kit
import Vabrix.Store

// The announcements tab: the provider's notices, newest as the backend orders them, with a "NEW" badge
// for recent ones. A failed refresh keeps the list and says so; with nothing to show it shows the failure.
Item {
    id: page
    objectName: "announcementPage"
    property var shell: null
    property AnnouncementController controller: AnnouncementController {}
    readonly property bool compact: Theme.isCompactWidth(width)
    readonly property real pad: width >= 900 ? 24 : 16
    readonly property bool failed: controller.loadError.length > 0

    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    Component.onCompleted: controller.open()
    Component.onDestruction: controller.close()

    Spinner {
        objectName: "announcementSpinner"
        anchors.centerIn: parent
        visible: page.controller.loading
        running: visible
        size: 36
        color: Theme.primary
    }

    Column {
        id: emptyView
        objectName: page.failed ? "announcementErrorView" : "announcementEmptyView"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        visible: !page.controller.loading && page.controller.count === 0
        spacing: 0

        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: page.failed ? "error" : "campaign"
            size: 64
            color: page.failed ? Theme.error : Theme.textSecondary
        }
        Item { width: 1; height: 16 }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: page.failed ? qsTrId("announcementsLoadFailed") : qsTrId("noAnnouncements")
            font.family: Theme.fontFamily
            font.pixelSize: 16
            color: Theme.textSecondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { width: 1; height: 8; visible: page.failed }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            objectName: "announcementErrorText"
            width: parent.width
            visible: page.failed
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            text: page.controller.loadError
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: Theme.textSecondary
            opacity: 0.85
        }
        Item { width: 1; height: 24 }
        GlassButton {
            objectName: "announcementReloadButton"
            anchors.horizontalCenter: parent.horizontalCenter
            primary: false
            text: page.failed ? qsTrId("retry") : qsTrId("refresh")
            busy: page.controller.busy
            onTapped: page.controller.reload()
        }
    }

    Flickable {
        id: list
        objectName: "announcementList"
        anchors.fill: parent
        visible: !page.controller.loading && page.controller.count > 0
        contentWidth: width
        contentHeight: column.height
        boundsBehavior: Flickable.DragAndOvershootBounds
        clip: true
        // Pull to refresh: the list always scrolls, even when it is shorter than the page.
        onDragEnded: if (contentY < -64) page.controller.reload()
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Column {
            id: column
            x: page.pad
            width: list.width - 2 * page.pad
            spacing: 0

            Item { width: 1; height: page.pad }
            Text {
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                objectName: "announcementTitle"
                width: parent.width
                text: qsTrId("systemAnnouncements")
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: page.compact ? 20 : 24
                font.bold: true
                color: Theme.isLightTheme ? "#1A1A2E" : "white"
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { width: 1; height: page.compact ? 16 : 20 }

            Rectangle {
                id: staleBanner
                objectName: "announcementStaleBanner"
                visible: page.failed
                width: parent.width
                height: visible ? bannerRow.implicitHeight + 20 : 0
                radius: 12
                color: Theme.warningBackground
                border.width: 1
                border.color: Theme.warningBorder
                Row {
                    id: bannerRow
                    anchors.verticalCenter: parent.verticalCenter
                    x: 12
                    width: parent.width - 24
                    spacing: 8
                    Icon {
                        id: bannerIcon
                        name: "warning"
                        size: 18
                        color: Theme.warningForeground
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignLeft
                        width: bannerRow.width - bannerIcon.width - retryLink.width - 2 * bannerRow.spacing
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTrId("announcementsShowingEarlier")
                        wrapMode: Text.Wrap
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        color: Theme.warningForeground
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text + " " + page.controller.loadError
                    }
                    TapArea {
                        id: retryLink
                        objectName: "announcementRetryButton"
                        label: qsTrId("retry")
                        anchors.verticalCenter: parent.verticalCenter
                        width: retryText.implicitWidth + 16
                        height: retryText.implicitHeight + 12
                        inkEffects: true
                        onTapped: page.controller.reload()
                        Text {
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignLeft
                            id: retryText
                            anchors.centerIn: parent
                            text: qsTrId("retry")
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                            font.bold: true
                            color: Theme.warningForeground
                        }
                    }
                }
            }
            Item { width: 1; height: page.failed ? 12 : 0 }

            Repeater {
                model: page.controller.notices
                delegate: Item {
                    id: slot
                    required property string title
                    required property string content
                    required property string dateText
                    required property bool recent
                    width: column.width
                    height: noticeCard.height + (page.compact ? 8 : 12)
                    AnnouncementNoticeCard {
                        id: noticeCard
                        width: parent.width
                        height: implicitHeight
                        compact: page.compact
                        noticeTitle: slot.title
                        noticeContent: slot.content
                        dateText: slot.dateText
                        recent: slot.recent
                        onLinkActivated: (link) => page.controller.openLink(link)
                    }
                }
            }
            Item { width: 1; height: page.compact ? 100 : 24 }
        }
    }
}
