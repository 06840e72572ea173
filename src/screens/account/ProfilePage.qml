import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vabrix.Kit
import Vabrix.Account

// The profile tab: account card, connection settings, account and about entries, sign-out.
Item {
    id: root
    objectName: "profilePage"
    property var shell: null
    readonly property bool compact: width < 600
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    ProfileController {
        id: profile
        objectName: "profileController"
        shell: root.shell
        Component.onCompleted: load()
    }

    Spinner {
        objectName: "profileLoading"
        anchors.centerIn: parent
        visible: profile.loading
        running: visible
        size: 36
    }

    ColumnLayout {
        objectName: "profileErrorView"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        visible: !profile.loading && profile.errorText.length > 0
        spacing: 16
        Icon { Layout.alignment: Qt.AlignHCenter; name: "error"; size: 48; color: Theme.error }
        Text {
            textFormat: Text.PlainText
            objectName: "profileErrorText"
            Layout.fillWidth: true
            text: profile.errorText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.textSecondary
            font.pixelSize: 14
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        GlassButton {
            objectName: "profileRetryButton"
            Layout.alignment: Qt.AlignHCenter
            text: qsTrId("retry")
            onTapped: profile.load()
        }
    }

    Flickable {
        id: flick
        objectName: "profileScroll"
        anchors.fill: parent
        visible: !profile.loading && profile.errorText.length === 0
        contentHeight: content.implicitHeight + 2 * pad
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        readonly property real pad: root.compact ? 16 : 24
        onDragEnded: if (contentY < -60) profile.load()
        ScrollBar.vertical: ScrollBar { }

        ColumnLayout {
            id: content
            x: flick.pad
            y: flick.pad
            width: flick.width - 2 * flick.pad
            spacing: 12

            AccountCard { Layout.fillWidth: true; profile: profile; compact: root.compact }

            SectionTitle { Layout.topMargin: 8; text: qsTrId("profileConnectionSection") }
            ConnectionSection {
                Layout.fillWidth: true
                profile: profile
                compact: root.compact
                onOpenPorts: portsDialog.open()
                onOpenLan: lanDialog.prepareAndOpen()
            }

            SectionTitle { Layout.topMargin: 8; text: qsTrId("accountManagement") }
            GlassCard {
                Layout.fillWidth: true
                padding: 4
                radius: 16
                blurIntensity: 1
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    SettingsRow {
                        objectName: "profileDevicesRow"
                        Layout.fillWidth: true
                        icon: "devices"; title: qsTrId("deviceManagement"); value: profile.devicesText
                        compact: root.compact
                        onTapped: if (root.shell) root.shell.openDeviceManagement()
                    }
                    SettingsRow {
                        objectName: "profileOrdersRow"
                        Layout.fillWidth: true
                        icon: "receipt_long"; title: qsTrId("orderHistory"); compact: root.compact
                        onTapped: if (root.shell) root.shell.openOrderHistory()
                    }
                    SettingsRow {
                        objectName: "profileSettingsRow"
                        Layout.fillWidth: true
                        icon: "settings"; title: qsTrId("settings"); compact: root.compact
                        onTapped: if (root.shell) root.shell.openSettings()
                    }
                    SettingsRow {
                        objectName: "profileThemeRow"
                        Layout.fillWidth: true
                        readonly property string themeModeName: root.shell ? root.shell.themeModeName : "dark"
                        icon: themeModeName === "light" ? "light_mode" : themeModeName === "system" ? "brightness_auto" : "dark_mode"
                        title: qsTrId("theme")
                        actionable: false
                        compact: root.compact
                        // One choice: one Tab stop (the theme in use), moved by the arrow keys, heard as radio buttons.
                        Repeater {
                            id: profileThemes
                            model: [["dark", "dark_mode", "darkMode"], ["system", "brightness_auto", "system"],
                                    ["light", "light_mode", "lightMode"]]
                            function moveFrom(at, step) {
                                const next = itemAt((at + step + count) % count)
                                if (!next || !root.shell)
                                    return
                                next.forceActiveFocus(Qt.TabFocusReason)
                                root.shell.setTheme(next.code)
                            }
                            delegate: TapArea {
                                id: profileThemeChip
                                required property var modelData
                                required property int index
                                readonly property string code: modelData[0]
                                objectName: "profileTheme_" + modelData[0]
                                readonly property bool current: (root.shell ? root.shell.themeModeName : "dark") === modelData[0]
                                width: 34; height: 34; radius: 10
                                label: qsTrId(modelData[2])
                                tabStop: current
                                readonly property int forward: profileThemeChip.LayoutMirroring.enabled ? -1 : 1
                                Keys.onRightPressed: event => { profileThemes.moveFrom(index, forward); event.accepted = true }
                                Keys.onLeftPressed: event => { profileThemes.moveFrom(index, -forward); event.accepted = true }
                                Keys.onDownPressed: event => { profileThemes.moveFrom(index, 1); event.accepted = true }
                                Keys.onUpPressed: event => { profileThemes.moveFrom(index, -1); event.accepted = true }
                                Accessible.role: Accessible.RadioButton
                                Accessible.checkable: true
                                Accessible.checked: current
                                onTapped: if (root.shell) root.shell.setTheme(modelData[0])
                                Rectangle {
                                    anchors.fill: parent
                                    radius: 10
                                    color: parent.current ? Theme.colorWithOpacity(Theme.primary, 0.18) : "transparent"
                                    border.width: parent.current ? 1 : 0
                                    border.color: Theme.primary
                                }
                                Icon {
                                    anchors.centerIn: parent
                                    name: modelData[1]; size: 18
                                    color: parent.current ? Theme.primary : Theme.textSecondary
                                }
                            }
                        }
                    }
                }
            }

            SectionTitle { Layout.topMargin: 8; text: qsTrId("profileAboutSection") }
            GlassCard {
                Layout.fillWidth: true
                padding: 4
                radius: 16
                blurIntensity: 1
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    SettingsRow {
                        objectName: "profileAnnouncementsRow"
                        Layout.fillWidth: true
                        icon: "campaign"; title: qsTrId("announcement"); compact: root.compact
                        onTapped: if (root.shell) root.shell.openAnnouncementsTab()
                    }
                    SettingsRow {
                        objectName: "profileToolsRow"
                        Layout.fillWidth: true
                        icon: "build"; title: qsTrId("tools"); compact: root.compact
                        onTapped: if (root.shell) root.shell.openTools()
                    }
                    SettingsRow {
                        objectName: "profileHelpRow"
                        Layout.fillWidth: true
                        visible: root.shell ? root.shell.hasHelpUrl : false
                        icon: "help"; title: qsTrId("helpCenter"); compact: root.compact
                        onTapped: root.shell.openHelpUrl()
                    }
                    SettingsRow {
                        objectName: "profileTermsRow"
                        Layout.fillWidth: true
                        visible: root.shell ? root.shell.hasTermsUrl : false
                        icon: "description"; title: qsTrId("termsOfService"); compact: root.compact
                        onTapped: root.shell.openTermsUrl()
                    }
                    SettingsRow {
                        objectName: "profilePrivacyRow"
                        Layout.fillWidth: true
                        visible: root.shell ? root.shell.hasPrivacyUrl : false
                        icon: "privacy_tip"; title: qsTrId("privacyPolicy"); compact: root.compact
                        onTapped: root.shell.openPrivacyUrl()
                    }
                    SettingsRow {
                        objectName: "profileVersionRow"
                        Layout.fillWidth: true
                        icon: "system_update"; title: qsTrId("appVersion"); value: profile.appVersionText
                        compact: root.compact
                        onTapped: if (root.shell) root.shell.checkForUpdate()
                    }
                    SettingsRow {
                        objectName: "profileCoreRow"
                        Layout.fillWidth: true
                        icon: "memory"; title: "Core"; value: profile.coreVersionText
                        actionable: false
                        compact: root.compact
                    }
                }
            }

            GlassButton {
                objectName: "logoutButton"
                Layout.fillWidth: true
                Layout.topMargin: 8
                primary: true
                destructive: true
                text: qsTrId("logout")
                // Signs out at once: the button says what it does and nothing asks again.
                onTapped: if (root.shell) root.shell.logout()
            }
        }
    }

    LocalProxyPortsDialog { id: portsDialog; parent: T.Overlay.overlay }
    LanSharingDialog { id: lanDialog; parent: T.Overlay.overlay }
}
