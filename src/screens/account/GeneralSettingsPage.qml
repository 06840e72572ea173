import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Vabrix.Kit
import Vabrix.Account

// The general settings side page: language, theme, notifications, password, provider links.
Item {
    id: root
    objectName: "generalSettingsPage"
    property var shell: null
    readonly property bool compact: width < 600
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    // The page's own choices, taken from the shell once; the highlight moves at once on a tap.
    // What is stored, never what was asked for: a change that cannot be saved leaves the control as it was.
    readonly property string selectedLanguage: shell ? shell.languageCode : "auto"
    readonly property bool notificationsOn: shell ? shell.notificationsEnabled : true
    readonly property string selectedTheme: shell ? shell.themeModeName : "dark"

    GeneralSettingsController { id: settings }

    readonly property var languages: [
        ["auto", qsTrId("auto")], ["en", "English"], ["zh", "简体中文"], ["zh_TW", "繁體中文"], ["ja", "日本語"],
        ["ko", "한국어"]
    ]
    readonly property var themes: [
        ["dark", qsTrId("darkMode"), "dark_mode"], ["light", qsTrId("lightMode"), "light_mode"],
        ["system", qsTrId("system"), "brightness_auto"]
    ]
    readonly property var links: {
        const out = []
        if (shell && shell.hasHelpUrl) out.push(["help", qsTrId("helpCenter"), settings.helpUrl, "help", "settingsHelpTile"])
        if (shell && shell.hasTermsUrl) out.push(["terms", qsTrId("termsOfService"), settings.termsUrl, "description", "settingsTermsTile"])
        if (shell && shell.hasPrivacyUrl) out.push(["privacy", qsTrId("privacyPolicy"), settings.privacyUrl, "privacy_tip", "settingsPrivacyTile"])
        return out
    }

    component ActionTile: GlassTile {
        id: tile
        property string icon: ""
        property string title: ""
        property string subtitle: ""
        hoverable: true
        tappable: true
        label: title
        radius: 16
        padding: root.compact ? 12 : 16
        // The entry the automation's tap uses, as for the kit's tappable items.
        function tap() { if (tappable) tapped() }
        implicitHeight: tileRow.implicitHeight + 2 * padding
        RowLayout {
            id: tileRow
            width: parent.width
            spacing: root.compact ? 10 : 12
            GlassIconBox { icon: tile.icon; compact: root.compact; iconColor: Theme.primary }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: tile.title; font.pixelSize: root.compact ? 14 : 16
                       font.weight: Font.DemiBold; color: Theme.text; elide: Text.ElideRight
                       horizontalAlignment: Text.AlignLeft }
                Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: tile.subtitle; font.pixelSize: root.compact ? 11 : 12
                       color: Theme.textSecondary; elide: Text.ElideRight; horizontalAlignment: Text.AlignLeft }
            }
            Icon { name: root.LayoutMirroring.enabled ? "chevron_left" : "chevron_right"; size: 20; color: Theme.textSecondary }
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { }

        ColumnLayout {
            id: column
            x: 16; y: 16
            width: flick.width - 32
            spacing: 10

            FadeSlideIn { Layout.fillWidth: true; delay: 0
                SectionTitle { width: parent.width; text: qsTrId("generalSection") } }

            FadeSlideIn {
                Layout.fillWidth: true
                delay: 50
                GlassTile {
                    objectName: "languageTile"
                    width: parent.width
                    radius: 16
                    padding: root.compact ? 12 : 16
                    implicitHeight: languageColumn.implicitHeight + 2 * padding
                    ColumnLayout {
                        id: languageColumn
                        width: parent.width
                        spacing: 12
                        RowLayout {
                            spacing: root.compact ? 10 : 12
                            GlassIconBox { icon: "language"; compact: root.compact }
                            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("language"); font.pixelSize: root.compact ? 14 : 16; font.weight: Font.DemiBold
                                   color: Theme.text }
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: root.compact ? 6 : 8
                            // The languages are one choice: one Tab stop (the chosen language), the arrow keys move
                            // the choice, and a reader hears each as a radio button. The options are made again in
                            // the new language, so the one chosen by the keyboard takes the focus when it comes back.
                            Repeater {
                                id: languageChoices
                                model: root.languages
                                property string focusOnReturn: ""
                                function moveFrom(at, step) {
                                    const next = itemAt((at + step + count) % count)
                                    if (!next || !root.shell)
                                        return
                                    next.forceActiveFocus(Qt.TabFocusReason)
                                    focusOnReturn = next.code
                                    root.shell.setLanguage(next.code)
                                }
                                delegate: TapArea {
                                    id: languageChip
                                    required property var modelData
                                    required property int index
                                    readonly property string code: modelData[0]
                                    objectName: "languageOption_" + modelData[0]
                                    readonly property bool current: root.selectedLanguage === modelData[0]
                                    width: chipText.implicitWidth + 28
                                    height: 36
                                    radius: 10
                                    label: qsTrId("language") + ": " + modelData[1]
                                    tabStop: current
                                    readonly property int forward: languageChip.LayoutMirroring.enabled ? -1 : 1
                                    Keys.onRightPressed: event => { languageChoices.moveFrom(index, forward); event.accepted = true }
                                    Keys.onLeftPressed: event => { languageChoices.moveFrom(index, -forward); event.accepted = true }
                                    Keys.onDownPressed: event => { languageChoices.moveFrom(index, 1); event.accepted = true }
                                    Keys.onUpPressed: event => { languageChoices.moveFrom(index, -1); event.accepted = true }
                                    Component.onCompleted: if (languageChoices.focusOnReturn === code) {
                                        languageChoices.focusOnReturn = ""
                                        forceActiveFocus(Qt.TabFocusReason)
                                    }
                                    Accessible.role: Accessible.RadioButton
                                    Accessible.checkable: true
                                    Accessible.checked: current
                                    onTapped: if (root.shell) root.shell.setLanguage(modelData[0])
                                    Rectangle {
                                        anchors.fill: parent
                                        radius: 10
                                        color: parent.current ? Theme.primary : (Theme.isLightTheme ? "#F3F4F6" : "#0DFFFFFF")
                                        border.width: 1
                                        border.color: parent.current ? Theme.primary : Theme.overlayColor
                                    }
                                    Text {
                                        Accessible.role: Accessible.StaticText
                                        Accessible.name: text
                                        id: chipText
                                        textFormat: Text.PlainText
                                        anchors.centerIn: parent
                                        text: modelData[1]
                                        font.pixelSize: 13
                                        color: parent.current ? "white" : Theme.text
                                    }
                                }
                            }
                        }
                    }
                }
            }

            FadeSlideIn {
                Layout.fillWidth: true
                delay: 100
                GlassTile {
                    objectName: "themeTile"
                    width: parent.width
                    radius: 16
                    padding: root.compact ? 12 : 16
                    implicitHeight: themeColumn.implicitHeight + 2 * padding
                    ColumnLayout {
                        id: themeColumn
                        width: parent.width
                        spacing: 12
                        RowLayout {
                            spacing: root.compact ? 10 : 12
                            GlassIconBox { icon: "palette"; compact: root.compact }
                            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: qsTrId("theme"); font.pixelSize: root.compact ? 14 : 16; font.weight: Font.DemiBold
                                   color: Theme.text }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: root.compact ? 6 : 8
                            // The themes are one choice, as the languages are.
                            Repeater {
                                id: themeChoices
                                model: root.themes
                                function moveFrom(at, step) {
                                    const next = itemAt((at + step + count) % count)
                                    if (!next || !root.shell)
                                        return
                                    next.forceActiveFocus(Qt.TabFocusReason)
                                    root.shell.setTheme(next.code)
                                }
                                delegate: TapArea {
                                    id: themeChip
                                    required property var modelData
                                    required property int index
                                    readonly property string code: modelData[0]
                                    objectName: "themeOption_" + modelData[0]
                                    readonly property bool current: root.selectedTheme === modelData[0]
                                    Layout.fillWidth: true
                                    Layout.preferredWidth: 1
                                    implicitHeight: 72
                                    radius: 12
                                    label: qsTrId("theme") + ": " + modelData[1]
                                    tabStop: current
                                    readonly property int forward: themeChip.LayoutMirroring.enabled ? -1 : 1
                                    Keys.onRightPressed: event => { themeChoices.moveFrom(index, forward); event.accepted = true }
                                    Keys.onLeftPressed: event => { themeChoices.moveFrom(index, -forward); event.accepted = true }
                                    Keys.onDownPressed: event => { themeChoices.moveFrom(index, 1); event.accepted = true }
                                    Keys.onUpPressed: event => { themeChoices.moveFrom(index, -1); event.accepted = true }
                                    Accessible.role: Accessible.RadioButton
                                    Accessible.checkable: true
                                    Accessible.checked: current
                                    onTapped: if (root.shell) root.shell.setTheme(modelData[0])
                                    Rectangle {
                                        anchors.fill: parent
                                        radius: 12
                                        color: parent.current ? Theme.primary : (Theme.isLightTheme ? "#F3F4F6" : "#0DFFFFFF")
                                        border.width: 1
                                        border.color: parent.current ? Theme.primary : Theme.overlayColor
                                    }
                                    Column {
                                        anchors.centerIn: parent
                                        width: parent.width - 12
                                        spacing: 4
                                        Icon { anchors.horizontalCenter: parent.horizontalCenter; name: modelData[2]; size: 22
                                               color: parent.parent.current ? "white" : Theme.textSecondary }
                                        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; width: parent.width; text: modelData[1]; font.pixelSize: 12
                                               horizontalAlignment: Text.AlignHCenter; elide: Text.ElideRight
                                               color: parent.parent.current ? "white" : Theme.text }
                                    }
                                }
                            }
                        }
                    }
                }
            }

            FadeSlideIn { Layout.fillWidth: true; Layout.topMargin: 6; delay: 150
                SectionTitle { width: parent.width; text: qsTrId("notificationsSection") } }

            FadeSlideIn {
                Layout.fillWidth: true
                delay: 200
                GlassTile {
                    objectName: "notificationsTile"
                    width: parent.width
                    radius: 16
                    padding: root.compact ? 4 : 8
                    implicitHeight: notifyRow.implicitHeight + 2 * padding
                    SwitchRow {
                        id: notifyRow
                        width: parent.width
                        switchItem.objectName: "notificationsSwitch"
                        icon: "notifications"
                        title: qsTrId("notificationsSection")
                        subtitle: qsTrId("notificationsDescription")
                        checked: root.notificationsOn
                        compact: root.compact
                        onToggled: value => { if (root.shell) root.shell.setNotifications(value) }
                    }
                }
            }

            FadeSlideIn { Layout.fillWidth: true; Layout.topMargin: 6; delay: 250
                SectionTitle { width: parent.width; text: qsTrId("accountManagement") } }

            FadeSlideIn {
                Layout.fillWidth: true
                delay: 300
                visible: root.shell ? root.shell.canChangePassword : false
                ActionTile {
                    objectName: "changePasswordTile"
                    width: parent.width
                    icon: "key"
                    title: qsTrId("accountCurrentPassword")
                    subtitle: qsTrId("changePasswordTitle")
                    label: qsTrId("changePasswordTitle")
                    onTapped: if (root.shell) root.shell.openChangePassword()
                }
            }

            FadeSlideIn { Layout.fillWidth: true; Layout.topMargin: 6; delay: 350; visible: root.links.length > 0
                SectionTitle { width: parent.width; text: qsTrId("helpAndSupport") } }

            Repeater {
                model: root.links
                delegate: FadeSlideIn {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    delay: settings.linkDelay(index)
                    ActionTile {
                        objectName: modelData[4]
                        width: parent.width
                        icon: modelData[3]
                        title: modelData[1]
                        subtitle: modelData[2]
                        onTapped: {
                            if (!root.shell) return
                            if (modelData[0] === "help") root.shell.openHelpUrl()
                            else if (modelData[0] === "terms") root.shell.openTermsUrl()
                            else root.shell.openPrivacyUrl()
                        }
                    }
                }
            }
        }
    }
}
