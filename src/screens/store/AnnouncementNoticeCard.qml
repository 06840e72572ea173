import QtQuick
import Vabrix.Kit
import Vabrix.Store

// One notice: icon, title with the "NEW" badge for a notice at most seven days old, date, and the body.
GlassCard {
    id: card
    objectName: "noticeCard"
    property string noticeTitle: ""
    property string noticeContent: ""
    property string dateText: ""
    property bool recent: false
    property bool compact: false
    readonly property alias body: bodyView
    signal linkActivated(string link)

    blurIntensity: 1
    radius: 14
    padding: compact ? 14 : 20
    selected: recent
    accentColor: Theme.primary
    implicitHeight: stack.height + 2 * padding

    Column {
        id: stack
        width: card.width - 2 * card.padding
        spacing: 0

        Row {
            id: header
            width: parent.width
            spacing: card.compact ? 10 : 12

            Rectangle {
                id: iconBox
                width: card.compact ? 36 : 42
                height: width
                radius: card.compact ? 8 : 10
                color: card.recent ? Theme.colorWithOpacity(Theme.primary, 0.15) : (Theme.isLightTheme ? "#F3F4F6" : "#0DFFFFFF")
                Icon {
                    anchors.centerIn: parent
                    name: card.recent ? "campaign" : "notifications_none"
                    size: card.compact ? 18 : 22
                    color: card.recent ? Theme.primary : Theme.textSecondary
                }
            }

            Column {
                width: header.width - iconBox.width - header.spacing
                anchors.verticalCenter: iconBox.verticalCenter
                spacing: card.compact ? 3 : 4

                Row {
                    width: parent.width
                    spacing: card.compact ? 6 : 8
                    Text {
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignLeft
                        id: titleText
                        objectName: "noticeTitle"
                        width: Math.min(implicitWidth, parent.width - (badge.visible ? badge.width + parent.spacing : 0))
                        text: card.noticeTitle
                        elide: Text.ElideRight
                        font.family: Theme.fontFamily
                        font.pixelSize: card.compact ? 14 : 16
                        font.bold: true
                        color: Theme.isLightTheme ? "#1A1A2E" : "white"
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    Rectangle {
                        id: badge
                        objectName: "noticeNewBadge"
                        visible: card.recent
                        anchors.verticalCenter: titleText.verticalCenter
                        width: badgeText.implicitWidth + 2 * (card.compact ? 6 : 8)
                        height: badgeText.implicitHeight + 2 * (card.compact ? 2 : 3)
                        radius: 4
                        color: Theme.error
                        Accessible.role: Accessible.StaticText
                        Accessible.name: badgeText.text
                        Text {
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignLeft
                            id: badgeText
                            anchors.centerIn: parent
                            text: "NEW"
                            font.family: Theme.fontFamily
                            font.pixelSize: card.compact ? 9 : 10
                            font.bold: true
                            color: "white"
                        }
                    }
                }

                Row {
                    width: parent.width
                    spacing: 4
                    Icon {
                        name: "schedule"
                        size: card.compact ? 10 : 12
                        color: Theme.textSecondary
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignLeft
                        objectName: "noticeDate"
                        text: card.dateText
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        font.family: Theme.fontFamily
                        font.pixelSize: card.compact ? 11 : 12
                        color: Theme.textSecondary
                    }
                }
            }
        }

        Item {
            width: 1
            height: card.compact ? 12 : 16
            visible: card.noticeContent.length > 0
        }

        RichContent {
            id: bodyView
            objectName: "noticeBody"
            width: parent.width
            visible: card.noticeContent.length > 0
            text: card.noticeContent
            textColor: Theme.isLightTheme ? "#4A4A6A" : "#9CA3AF"
            pixelSize: card.compact ? 12 : 14
            lineHeight: 1.6
            accentColor: Theme.primary
            onLinkActivated: (link) => card.linkActivated(link)
        }
    }
}
