import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vabrix.Kit
import Vabrix.Account

// The device side page: online count against the limit, the account's devices, removal of other devices.
Item {
    id: root
    objectName: "deviceManagementPage"
    property var shell: null
    readonly property bool compact: width < 600
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    DeviceManagementController {
        id: devices
        objectName: "deviceManagementController"
        Component.onCompleted: load()
        onRemovingChanged: if (removing) removingDialog.open(); else removingDialog.close()
    }

    Spinner {
        objectName: "devicesLoading"
        anchors.centerIn: parent
        visible: devices.loading
        running: visible
        size: 36
    }

    ColumnLayout {
        objectName: "devicesErrorView"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        visible: !devices.loading && devices.errorText.length > 0
        spacing: 16
        Icon { Layout.alignment: Qt.AlignHCenter; name: "error"; size: 64; color: Theme.textSecondary }
        Text {
            textFormat: Text.PlainText
            objectName: "devicesErrorText"
            Layout.fillWidth: true
            text: devices.errorText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.textSecondary
            font.pixelSize: 14
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        GlassButton {
            objectName: "devicesRetryButton"
            Layout.alignment: Qt.AlignHCenter
            text: qsTrId("retry")
            onTapped: devices.load()
        }
    }

    Flickable {
        id: flick
        objectName: "devicesScroll"
        anchors.fill: parent
        visible: !devices.loading && devices.errorText.length === 0
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        onDragEnded: if (contentY < -40) devices.load()
        ScrollBar.vertical: ScrollBar { }

        ColumnLayout {
            id: column
            x: 16; y: 16
            width: flick.width - 32
            spacing: 12

            Rectangle {
                objectName: "devicesSummaryCard"
                Layout.fillWidth: true
                implicitHeight: summary.implicitHeight + 40
                radius: 20
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: Theme.colorWithOpacity(Theme.primary, 0.92) }
                    GradientStop { position: 1; color: Theme.colorWithOpacity(Theme.secondary, 0.85) }
                }
                ColumnLayout {
                    id: summary
                    anchors.left: parent.left; anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 20
                    spacing: 12
                    RowLayout {
                        spacing: 14
                        Rectangle {
                            width: 48; height: 48; radius: 14
                            color: Qt.rgba(1, 1, 1, 0.2)
                            Icon { anchors.centerIn: parent; name: "devices"; size: 26; color: "white" }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("deviceManagement"); font.pixelSize: 18; font.weight: Font.Bold; color: "white"
                                   Layout.fillWidth: true; elide: Text.ElideRight; horizontalAlignment: Text.AlignLeft }
                            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; objectName: "devicesLimitText"; text: devices.limitText; font.pixelSize: 13
                                   color: Qt.rgba(1, 1, 1, 0.85); Layout.fillWidth: true; elide: Text.ElideRight
                                   horizontalAlignment: Text.AlignLeft }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("onlineDevices"); font.pixelSize: 14; color: Qt.rgba(1, 1, 1, 0.9)
                               Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
                        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; objectName: "devicesCountText"; text: devices.countText; font.pixelSize: 16
                               font.weight: Font.Bold; color: "white" }
                    }
                    Rectangle {
                        objectName: "devicesBar"
                        visible: devices.showsBar
                        Layout.fillWidth: true
                        height: 6; radius: 3
                        color: Qt.rgba(1, 1, 1, 0.3)
                        Rectangle {
                            anchors.left: parent.left
                            height: parent.height; radius: 3
                            width: parent.width * devices.barFraction
                            color: "white"
                        }
                    }
                }
            }

            SectionTitle { Layout.topMargin: 4; text: qsTrId("registeredDevices") }

            GlassCard {
                objectName: "devicesEmptyCard"
                visible: devices.deviceCount === 0
                Layout.fillWidth: true
                radius: 16
                implicitWidth: 200
                implicitHeight: 140
                blurIntensity: 1
                Column {
                    anchors.centerIn: parent
                    spacing: 8
                    Icon { anchors.horizontalCenter: parent.horizontalCenter; name: "devices"; size: 48; color: Theme.textMuted }
                    Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("noDeviceRecords"); font.pixelSize: 14; color: Theme.textSecondary }
                }
            }

            Repeater {
                model: devices.devices
                delegate: GlassCard {
                    id: card
                    required property string deviceId
                    required property string deviceName
                    required property string deviceType
                    required property string platformIcon
                    required property bool online
                    required property bool current
                    required property string versionText
                    required property string lastActiveText
                    objectName: "deviceCard_" + deviceId
                    Layout.fillWidth: true
                    radius: 16
                    padding: root.compact ? 12 : 16
                    blurIntensity: 1
                    selected: current
                    implicitHeight: cardRow.implicitHeight + 2 * padding
                    readonly property color stateColor: online ? "#22C55E" : Theme.textMuted
                    // A reader hears the card as one line: every fact it shows.
                    Accessible.role: Accessible.ListItem
                    Accessible.name: [deviceName, current ? qsTrId("currentDevice") : "", online ? qsTrId("online") : qsTrId("offline"),
                                      deviceType, versionText, lastActiveText].filter(s => s.length > 0).join(", ")
                    Accessible.selected: current
                    RowLayout {
                        id: cardRow
                        width: parent.width
                        spacing: 12
                        GlassIconBox {
                            icon: card.platformIcon
                            iconColor: card.online ? Theme.primary : Theme.textMuted
                            compact: root.compact
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 3
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 8
                                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: card.deviceName; font.pixelSize: 15; font.weight: Font.Medium; color: Theme.text
                                       elide: Text.ElideRight; Layout.fillWidth: !card.current; Layout.maximumWidth: cardRow.width * 0.6
                                       horizontalAlignment: Text.AlignLeft }
                                Rectangle {
                                    objectName: "currentDeviceBadge"
                                    visible: card.current
                                    height: 20; radius: 10
                                    width: currentText.implicitWidth + 14
                                    color: Theme.colorWithOpacity(Theme.primary, 0.15)
                                    border.width: 1
                                    border.color: Theme.primary
                                    Text { Accessible.role: Accessible.StaticText; Accessible.name: text; id: currentText; textFormat: Text.PlainText; anchors.centerIn: parent; text: qsTrId("currentDevice")
                                           font.pixelSize: 11; color: Theme.primary }
                                }
                                Item { Layout.fillWidth: card.current }
                            }
                            Row {
                                spacing: 6
                                Rectangle { width: 6; height: 6; radius: 3; color: card.stateColor; anchors.verticalCenter: parent.verticalCenter }
                                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: card.online ? qsTrId("online") : qsTrId("offline"); font.pixelSize: 12; color: card.stateColor }
                                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: card.deviceType; font.pixelSize: 12; color: Theme.textSecondary }
                                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; visible: card.versionText.length > 0; text: card.versionText; font.pixelSize: 12
                                       color: Theme.textSecondary }
                            }
                            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: card.lastActiveText; font.pixelSize: 12; color: Theme.textSecondary
                                   Layout.fillWidth: true; elide: Text.ElideRight; horizontalAlignment: Text.AlignLeft }
                        }
                        TapArea {
                            objectName: "removeDeviceButton_" + card.deviceId
                            visible: !card.current
                            width: 36; height: 36; radius: 10
                            inkEffects: true
                            label: qsTrId("removeDevice") + ": " + card.deviceName
                            onTapped: {
                                confirmRemove.deviceId = card.deviceId
                                confirmRemove.deviceName = card.deviceName
                                confirmRemove.open()
                            }
                            Icon { anchors.centerIn: parent; name: "delete"; size: 20; color: "#C62828" }
                        }
                    }
                }
            }

            GlassCard {
                objectName: "devicesTipsCard"
                Layout.fillWidth: true
                radius: 16
                blurIntensity: 1
                padding: 16
                implicitHeight: tips.implicitHeight + 32
                ColumnLayout {
                    id: tips
                    width: parent.width
                    spacing: 8
                    RowLayout {
                        spacing: 8
                        Icon { name: "lightbulb"; size: 18; color: Theme.primary }
                        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("deviceManagementTips"); font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.text }
                    }
                    Repeater {
                        model: ["devicesAutoRegisteredOnLogin", "sameAccountMultipleDevices", "removeOldDevicesAtLimit",
                                "removedDevicesForcedOffline"]
                        delegate: RowLayout {
                            required property string modelData
                            Layout.fillWidth: true
                            spacing: 8
                            Rectangle { Layout.preferredWidth: 5; Layout.preferredHeight: 5; radius: 2.5; color: Theme.textMuted
                                        Layout.alignment: Qt.AlignTop; Layout.topMargin: 6 }
                            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: qsTrId(modelData); font.pixelSize: 12; color: Theme.textSecondary
                                   wrapMode: Text.Wrap; horizontalAlignment: Text.AlignLeft }
                        }
                    }
                }
            }
        }
    }

    GlassConfirmDialog {
        id: confirmRemove
        objectName: "removeDeviceDialog"
        property string deviceId: ""
        property string deviceName: ""
        parent: T.Overlay.overlay
        icon: "delete"
        title: qsTrId("removeDevice")
        message: qsTrId("removeDeviceConfirm").arg(deviceName)
        destructive: true
        confirmButtonName: "confirmRemoveDeviceButton"
        cancelButtonName: "cancelRemoveDeviceButton"
        onAnswered: result => { if (result === true) devices.remove(deviceId, deviceName) }
    }

    GlassLoadingDialog {
        id: removingDialog
        objectName: "removingDeviceDialog"
        parent: T.Overlay.overlay
        message: qsTrId("removingDevice")
    }
}
