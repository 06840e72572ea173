import QtQuick
import QtQuick.Layouts
import Vabrix.Kit

// The profile's account card: avatar, e-mail, plan and status badges, balance, four figures, usage bar.
GlassCard {
    id: root
    objectName: "accountCard"
    property var profile: null
    property bool compact: false
    radius: 20
    padding: compact ? 16 : 20
    implicitHeight: body.implicitHeight + 2 * padding

    ColumnLayout {
        id: body
        width: parent.width
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            spacing: 16
            Rectangle {
                readonly property real side: root.compact ? 52 : 64
                Layout.preferredWidth: side
                Layout.preferredHeight: side
                radius: 16
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: Theme.primary }
                    GradientStop { position: 1; color: Theme.secondary }
                }
                Icon { anchors.centerIn: parent; name: "person"; size: parent.side * 0.5; color: "white" }
                Rectangle {
                    width: 14; height: 14; radius: 7
                    anchors.right: parent.right; anchors.bottom: parent.bottom
                    anchors.margins: -2
                    color: "#22C55E"
                    border.width: 2
                    border.color: Theme.isLightTheme ? "white" : "#181820"
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                Text {
                    textFormat: Text.PlainText
                    objectName: "profileEmail"
                    Layout.fillWidth: true
                    text: root.profile ? root.profile.email : ""
                    elide: Text.ElideRight
                    font.pixelSize: root.compact ? 16 : 18
                    font.weight: Font.Bold
                    color: Theme.text
                    horizontalAlignment: Text.AlignLeft
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Rectangle {
                        objectName: "profilePlanBadge"
                        visible: root.profile && root.profile.hasPlanBadge
                        height: 24; radius: 12
                        width: planText.implicitWidth + 20
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: Theme.primary }
                            GradientStop { position: 1; color: Theme.secondary }
                        }
                        Text {
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            id: planText
                            textFormat: Text.PlainText
                            anchors.centerIn: parent
                            text: root.profile ? root.profile.planName : ""
                            font.pixelSize: 12; font.weight: Font.DemiBold
                            color: "white"
                        }
                    }
                    Rectangle {
                        objectName: "profileStatusBadge"
                        readonly property bool active: root.profile ? root.profile.subscriptionActive : true
                        height: 24; radius: 12
                        width: statusRow.implicitWidth + 20
                        color: active ? Theme.successBackground : Theme.errorContainer
                        border.width: 1
                        border.color: active ? Theme.successBorder : Theme.error
                        Row {
                            id: statusRow
                            anchors.centerIn: parent
                            spacing: 6
                            Rectangle {
                                width: 6; height: 6; radius: 3
                                anchors.verticalCenter: parent.verticalCenter
                                color: parent.parent.active ? Theme.successForeground : Theme.onErrorContainer
                            }
                            Text {
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                textFormat: Text.PlainText
                                text: parent.parent.active ? qsTrId("active") : qsTrId("expired")
                                font.pixelSize: 12; font.weight: Font.Medium
                                color: parent.parent.active ? Theme.successForeground : Theme.onErrorContainer
                            }
                        }
                    }
                }
                Row {
                    spacing: 6
                    Icon { name: "wallet"; size: 16; color: Theme.textSecondary; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        textFormat: Text.PlainText
                        objectName: "profileBalance"
                        text: root.profile ? root.profile.balanceText : ""
                        font.pixelSize: 13
                        color: Theme.textSecondary
                    }
                }
            }
        }

        GridLayout {
            Layout.fillWidth: true
            columns: root.compact ? 2 : 4
            columnSpacing: 10
            rowSpacing: 10
            Repeater {
                model: [
                    ["data_usage", qsTrId("usedTraffic"), root.profile ? root.profile.usedText : "", "profileUsedTile"],
                    ["cloud", qsTrId("totalTraffic"), root.profile ? root.profile.totalText : "", "profileTotalTile"],
                    ["event", qsTrId("expireDate"), root.profile && root.profile.hasExpiry ? root.profile.expiryText : qsTrId("noExpiry"), "profileExpiryTile"],
                    ["support_agent", qsTrId("serviceStatus"), qsTrId("serviceNormal"), "profileServiceTile"]
                ]
                delegate: Rectangle {
                    required property var modelData
                    objectName: modelData[3]
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    implicitHeight: tileColumn.implicitHeight + 20
                    radius: 14
                    color: Theme.isLightTheme ? "#F5F5FA" : "#0DFFFFFF"
                    border.width: 1
                    border.color: Theme.overlayColor
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData[1] + ": " + modelData[2]
                    ColumnLayout {
                        id: tileColumn
                        anchors.left: parent.left; anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.margins: 10
                        spacing: 4
                        Row {
                            spacing: 6
                            Layout.fillWidth: true
                            Icon { name: modelData[0]; size: 16; color: Theme.primary }
                            Text {
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                textFormat: Text.PlainText
                                width: tileColumn.width - 22
                                text: modelData[1]; font.pixelSize: 12; color: Theme.textSecondary
                                elide: Text.ElideRight
                                horizontalAlignment: Text.AlignLeft
                            }
                        }
                        Text {
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: modelData[2]
                            font.pixelSize: 15; font.weight: Font.Bold
                            color: Theme.text
                            elide: Text.ElideRight
                            horizontalAlignment: Text.AlignLeft
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("trafficUsage"); font.pixelSize: 13; color: Theme.textSecondary; Layout.fillWidth: true
                   horizontalAlignment: Text.AlignLeft }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                objectName: "profileUsagePercent"
                text: root.profile ? root.profile.usagePercentText : ""
                font.pixelSize: 13; font.weight: Font.DemiBold
                color: Theme.text
            }
        }
        Rectangle {
            objectName: "profileUsageBar"
            Layout.fillWidth: true
            height: 8; radius: 4
            color: Theme.isLightTheme ? "#E5E7EB" : "#1AFFFFFF"
            Rectangle {
                anchors.left: parent.left
                anchors.top: parent.top; anchors.bottom: parent.bottom
                width: parent.width * (root.profile ? root.profile.usageFraction : 0)
                radius: 4
                visible: width > 0
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: "#22C55E" }
                    GradientStop { position: 1; color: Theme.tertiary }
                }
            }
        }
    }
}
