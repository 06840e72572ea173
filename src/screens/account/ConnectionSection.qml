import QtQuick
import QtQuick.Layouts
import Vabrix.Kit

// The profile's connection settings: tunnel mode, intranet DNS, hard cut, and the local proxy card.
ColumnLayout {
    id: root
    property var profile: null
    property bool compact: false
    signal openPorts()
    signal openLan()
    spacing: 10

    GlassCard {
        Layout.fillWidth: true
        radius: 16
        padding: root.compact ? 12 : 16
        blurIntensity: 1
        implicitHeight: tunnelColumn.implicitHeight + 2 * padding
        ColumnLayout {
            id: tunnelColumn
            width: parent.width
            spacing: 10
            RowLayout {
                spacing: 10
                GlassIconBox { icon: "vpn_lock"; compact: true }
                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("tunnelMode"); font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.text }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Repeater {
                    model: [
                        { tun: false, title: qsTrId("systemProxy"), subtitle: qsTrId("desktopTrafficViaSystemProxy"),
                          icon: "swap_horiz", name: "tunnelModeSystemProxy" },
                        { tun: true, title: "TUN", subtitle: root.profile ? root.profile.tunSubtitle : "",
                          icon: "shield", name: "tunnelModeTun" }
                    ]
                    delegate: TapArea {
                        id: option
                        required property var modelData
                        objectName: modelData.name
                        readonly property bool selected: root.profile && root.profile.tunMode === modelData.tun
                        readonly property bool available: !modelData.tun || (root.profile && root.profile.tunSupported)
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        implicitHeight: optionColumn.implicitHeight + 24
                        radius: 14
                        tapEnabled: available
                        opacity: available ? 1 : 0.55
                        label: qsTrId("tunnelMode") + ": " + modelData.title
                               + (modelData.subtitle.length > 0 ? ", " + modelData.subtitle : "")
                        onTapped: root.profile.setTunMode(modelData.tun)
                        Accessible.checkable: true
                        Accessible.checked: selected
                        Rectangle {
                            anchors.fill: parent
                            radius: 14
                            color: option.selected ? "transparent" : (Theme.isLightTheme ? "#F5F5FA" : "#0DFFFFFF")
                            gradient: option.selected ? selectedFill : null
                            border.width: 1
                            border.color: option.selected ? Theme.primary : Theme.overlayColor
                            Gradient {
                                id: selectedFill
                                orientation: Gradient.Horizontal
                                GradientStop { position: 0; color: Theme.primary }
                                GradientStop { position: 1; color: Theme.secondary }
                            }
                        }
                        ColumnLayout {
                            id: optionColumn
                            anchors.left: parent.left; anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.margins: 10
                            spacing: 4
                            Icon {
                                Layout.alignment: Qt.AlignHCenter
                                name: modelData.icon; size: 22
                                color: option.selected ? "white" : Theme.textSecondary
                            }
                            Text {
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: modelData.title
                                horizontalAlignment: Text.AlignHCenter
                                font.pixelSize: 14; font.weight: Font.DemiBold
                                color: option.selected ? "white" : Theme.textSecondary
                                elide: Text.ElideRight
                            }
                            Text {
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: modelData.subtitle
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.Wrap
                                font.pixelSize: 11
                                color: option.selected ? Qt.rgba(1, 1, 1, 0.9) : Theme.textSecondary
                            }
                        }
                    }
                }
            }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: root.profile ? (root.profile.tunSupported ? root.profile.tunNote : qsTrId("desktopTunNotSupported")) : ""
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Theme.textSecondary
                horizontalAlignment: Text.AlignLeft
            }
        }
    }

    GlassCard {
        Layout.fillWidth: true
        radius: 16
        padding: 4
        blurIntensity: 1
        implicitHeight: switches.implicitHeight + 8
        ColumnLayout {
            id: switches
            width: parent.width
            spacing: 0
            SwitchRow {
                objectName: "allowIntranetDnsRow"
                switchItem.objectName: "allowIntranetDnsSwitch"
                Layout.fillWidth: true
                icon: "dns"
                title: qsTrId("allowIntranetDns")
                subtitle: qsTrId("intranetDnsDescription")
                checked: root.profile ? root.profile.allowIntranetDns : false
                compact: root.compact
                onToggled: value => root.profile.setAllowIntranetDns(value)
            }
            SwitchRow {
                objectName: "hardCutRow"
                switchItem.objectName: "hardCutSwitch"
                Layout.fillWidth: true
                icon: "autorenew"
                title: root.profile ? root.profile.hardCutTitle : ""
                subtitle: root.profile ? (root.profile.hardCutSupported ? root.profile.hardCutSubtitle
                                                                        : qsTrId("hardCutNeedsNewerCore")) : ""
                checked: root.profile ? root.profile.hardCutover : false
                switchEnabled: root.profile ? root.profile.hardCutSupported : false
                compact: root.compact
                onToggled: value => root.profile.setHardCutover(value)
            }
        }
    }

    GlassCard {
        objectName: "localProxyCard"
        Layout.fillWidth: true
        radius: 16
        padding: 0
        blurIntensity: 1
        implicitHeight: proxyRow.implicitHeight + 24
        TapArea {
            objectName: "localProxyPortsButton"
            anchors.fill: parent
            radius: 16
            // The ports are what this card tells: they are part of its name.
            label: qsTrId("localProxyPorts") + ", SOCKS:" + (root.profile ? root.profile.socksPortText : "--")
                   + ", HTTP:" + (root.profile ? root.profile.httpPortText : "--")
            onTapped: root.openPorts()
        }
        RowLayout {
            id: proxyRow
            anchors.left: parent.left; anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 12; anchors.rightMargin: 12
            spacing: 12
            GlassIconBox { icon: "router"; compact: true }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("localProxy"); font.pixelSize: 15; font.weight: Font.Medium; color: Theme.text
                       Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft; elide: Text.ElideRight }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Text {
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        textFormat: Text.PlainText
                        objectName: "localSocksPortText"
                        text: "SOCKS:" + (root.profile ? root.profile.socksPortText : "--")
                        font.family: "monospace"; font.pixelSize: 12; color: Theme.textSecondary
                        height: 22; verticalAlignment: Text.AlignVCenter
                    }
                    Text {
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        textFormat: Text.PlainText
                        objectName: "localHttpPortText"
                        text: "HTTP:" + (root.profile ? root.profile.httpPortText : "--")
                        font.family: "monospace"; font.pixelSize: 12; color: Theme.textSecondary
                        height: 22; verticalAlignment: Text.AlignVCenter
                    }
                    TapArea {
                        objectName: "lanBadge"
                        readonly property bool on: root.profile && root.profile.lanProxyEnabled
                        width: lanRow.implicitWidth + 16; height: 22
                        radius: 11
                        label: qsTrId("lanProxyExposure") + " (LAN)"
                        onTapped: root.openLan()
                        Accessible.checkable: true
                        Accessible.checked: on
                        Rectangle {
                            anchors.fill: parent
                            radius: 11
                            color: parent.on ? Theme.colorWithOpacity(Theme.primary, 0.15) : Theme.colorWithOpacity("#9CA3AF", 0.15)
                            border.width: 1
                            border.color: parent.on ? Theme.primary : "#9CA3AF"
                        }
                        Row {
                            id: lanRow
                            anchors.centerIn: parent
                            spacing: 4
                            Icon { name: "lan"; size: 14; color: parent.parent.on ? Theme.primary : "#9CA3AF" }
                            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: "LAN"; font.pixelSize: 11; font.weight: Font.DemiBold
                                   color: parent.parent.on ? Theme.primary : "#9CA3AF" }
                        }
                    }
                }
            }
            ToggleSwitch {
                objectName: "localProxySwitch"
                checked: root.profile ? root.profile.localProxyEnabled : true
                label: qsTrId("localProxy")
                onToggled: value => root.profile.setLocalProxyEnabled(value)
            }
        }
    }
}
