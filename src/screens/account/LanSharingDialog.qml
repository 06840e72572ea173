import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Vabrix.Kit
import Vabrix.Account

// Turns LAN exposure of the local proxy on or off (on apply) and shows the credentials and share URLs.
GlassDialog {
    id: root
    objectName: "lanSharingDialog"
    accessibleName: qsTrId("lanSharingDialogName")
    width: Math.min(540, (parent ? parent.width : 560) - 40)
    height: Math.min(implicitHeight, (parent ? parent.height : 700) - 40)
    // Opened through prepareAndOpen, the credentials are read (and generated when the exposure is on and
    // none are stored) before the dialog shows, so it never appears with an empty password and URLs.
    property bool prepared: false
    property bool opening: false
    function prepareAndOpen() {
        if (root.opened || root.opening)
            return
        root.opening = true
        lan.open()
    }
    onAboutToShow: {
        if (!root.prepared)
            lan.open()
        root.prepared = false
    }

    LanSharingController {
        id: lan
        objectName: "lanSharingController"
        onFinished: root.close()
        onChanged: {
            if (root.opening && lan.ready) {
                root.opening = false
                root.prepared = true
                root.open()
            }
        }
    }

    component InfoRow: RowLayout {
        id: info
        property string label: ""
        property string value: ""
        property string copyWhat: ""
        property bool mono: true
        property string rowName: ""
        spacing: 8
        // The caption and the value as one: a reader hears "LAN address: 192.168.1.23".
        Accessible.role: Accessible.StaticText
        Accessible.name: info.label + ": " + info.value
        Text {
            textFormat: Text.PlainText
            Layout.preferredWidth: 90
            text: info.label
            font.pixelSize: 12; font.weight: Font.Medium
            color: Theme.textSecondary
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignLeft
        }
        TextEdit {
            textFormat: TextEdit.PlainText
            objectName: info.rowName
            Layout.fillWidth: true
            text: info.mono ? "\u202A" + info.value + "\u202C" : info.value
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.family: info.mono ? "monospace" : Theme.fontFamily
            font.pixelSize: 13
            color: Theme.text
            horizontalAlignment: Text.AlignLeft
        }
        TapArea {
            objectName: info.rowName + "Copy"
            visible: info.copyWhat.length > 0
            width: 30; height: 30; radius: 8
            inkEffects: true
            label: qsTrId("copyNamedValue").arg(info.label)
            onTapped: lan.copy(info.copyWhat)
            Icon { anchors.centerIn: parent; name: "content_copy"; size: 16; color: Theme.primary }
        }
    }

    component UrlRow: RowLayout {
        id: url
        property string badge: ""
        property string value: ""
        property string copyWhat: ""
        property string rowName: ""
        readonly property string title: qsTrId("lanProxyUrl").arg(url.badge)
        spacing: 8
        Rectangle {
            Layout.preferredWidth: badgeText.implicitWidth + 12
            Layout.preferredHeight: 20
            radius: 6
            color: "transparent"
            border.width: 1
            border.color: Theme.outline
            Text { Accessible.role: Accessible.StaticText; Accessible.name: text; id: badgeText; textFormat: Text.PlainText; anchors.centerIn: parent; text: url.badge; font.pixelSize: 10; font.weight: Font.DemiBold
                   color: Theme.textSecondary }
        }
        TextEdit {
            textFormat: TextEdit.PlainText
            objectName: url.rowName
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: url.title + ": " + url.value
            // Embedded left to right, so an address keeps its order in a right-to-left layout. A line too narrow
            // for the whole URL breaks before the "@": the address and its port stay whole on the second line
            // (no break falls between digits and their separators), the scheme stays with the credentials.
            text: "\u202A" + url.value.replace("@", "\u200B@") + "\u202C"
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
            font.family: "monospace"
            font.pixelSize: 12
            color: Theme.text
            // URLs read left to right in every language.
            LayoutMirroring.enabled: false
            horizontalAlignment: Qt.application.layoutDirection === Qt.RightToLeft ? Text.AlignRight : Text.AlignLeft
        }
        TapArea {
            objectName: url.rowName + "Copy"
            width: 30; height: 30; radius: 8
            inkEffects: true
            label: qsTrId("copyNamedValue").arg(url.title)
            onTapped: lan.copy(url.copyWhat)
            Icon { anchors.centerIn: parent; name: "content_copy"; size: 16; color: Theme.primary }
        }
    }

    contentItem: ColumnLayout {
      spacing: 12
      Flickable {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredHeight: body.implicitHeight
        implicitHeight: body.implicitHeight
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { }
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 12
            LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
            LayoutMirroring.childrenInherit: true

            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: qsTrId("lanProxyExposure")
                font.pixelSize: 20; font.weight: Font.Bold
                color: Theme.text
                horizontalAlignment: Text.AlignLeft
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: qsTrId("enableLanExposure"); font.pixelSize: 15
                           font.weight: Font.DemiBold; color: Theme.text; wrapMode: Text.Wrap
                           horizontalAlignment: Text.AlignLeft }
                    Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; Layout.fillWidth: true; text: qsTrId("lanExposureDescription"); font.pixelSize: 12
                           color: Theme.textSecondary; wrapMode: Text.Wrap; horizontalAlignment: Text.AlignLeft }
                }
                ToggleSwitch {
                    objectName: "lanExposureSwitch"
                    checked: lan.enabled
                    label: qsTrId("enableLanExposure")
                    onToggled: value => lan.toggle(value)
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                visible: lan.enabled
                spacing: 10
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: warning.implicitHeight + 20
                    radius: 10
                    color: Theme.colorWithOpacity(Theme.warningForeground, 0.10)
                    border.width: 1
                    border.color: Theme.colorWithOpacity(Theme.warningForeground, 0.40)
                    Text {
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        id: warning
                        textFormat: Text.PlainText
                        anchors.fill: parent; anchors.margins: 10
                        text: qsTrId("lanExposureWarning")
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Theme.warningForeground
                        horizontalAlignment: Text.AlignLeft
                    }
                }
                InfoRow {
                    Layout.fillWidth: true
                    rowName: "lanAddressValue"
                    label: qsTrId("lanAddress")
                    value: lan.hasAddress ? lan.address : qsTrId("detectingAddress")
                    mono: lan.hasAddress
                    copyWhat: lan.hasAddress ? "address" : ""
                }
                InfoRow {
                    Layout.fillWidth: true
                    rowName: "lanUserValue"
                    label: qsTrId("username")
                    value: lan.user
                    copyWhat: "user"
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    InfoRow {
                        Layout.fillWidth: true
                        rowName: "lanPasswordValue"
                        label: qsTrId("password2")
                        value: lan.shownPassword
                        copyWhat: "password"
                    }
                    TapArea {
                        objectName: "lanShowPasswordButton"
                        width: 30; height: 30; radius: 8
                        inkEffects: true
                        label: lan.showPassword ? qsTrId("hidePasswordName") : qsTrId("showPasswordName")
                        onTapped: lan.showPassword = !lan.showPassword
                        Icon { anchors.centerIn: parent; name: lan.showPassword ? "visibility_off" : "visibility"
                               size: 16; color: Theme.textSecondary }
                        ToolTip.visible: hoverArea.containsMouse
                        ToolTip.text: label
                        MouseArea { id: hoverArea; anchors.fill: parent; hoverEnabled: true; acceptedButtons: Qt.NoButton }
                    }
                    TapArea {
                        objectName: "lanRegenerateButton"
                        width: 30; height: 30; radius: 8
                        inkEffects: true
                        tapEnabled: !lan.regenerating
                        label: qsTrId("regeneratePassword")
                        onTapped: lan.regenerate()
                        Icon { anchors.centerIn: parent; visible: !lan.regenerating; name: "refresh"; size: 16
                               color: Theme.textSecondary }
                        Spinner { anchors.centerIn: parent; visible: lan.regenerating; size: 16 }
                    }
                }
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: qsTrId("plaintextPasswordUrlWarning")
                    wrapMode: Text.Wrap
                    font.pixelSize: 12; font.weight: Font.Medium
                    color: Theme.warningForeground
                    horizontalAlignment: Text.AlignLeft
                }
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: qsTrId("connectionUrlWarning")
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Theme.textSecondary
                    horizontalAlignment: Text.AlignLeft
                }
                UrlRow { Layout.fillWidth: true; rowName: "lanSocksUrl"; badge: "SOCKS5"; value: lan.socksUrl; copyWhat: "socks" }
                UrlRow { Layout.fillWidth: true; rowName: "lanHttpUrl"; badge: "HTTP"; value: lan.httpUrl; copyWhat: "http" }
            }

            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: qsTrId("changesTakeEffectNextConnect2")
                wrapMode: Text.Wrap
                font.pixelSize: 12; font.italic: true
                color: Theme.textMuted
                horizontalAlignment: Text.AlignLeft
            }
        }
    }
        RowLayout {
            LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
            LayoutMirroring.childrenInherit: true
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 12
            GlassButton {
                objectName: "cancelLanButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                primary: false
                text: qsTrId("cancel")
                onTapped: root.close()
            }
            GlassButton {
                objectName: "applyLanButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: qsTrId("save")
                tapEnabled: lan.ready
                onTapped: lan.apply()
            }
        }
    }
}
