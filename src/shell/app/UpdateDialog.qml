import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Vabrix.Kit

// The offer of a new client version: version, a badge when the update is required, the release notes,
// one button per download link and, unless the update is forced, a link to put it off. A forced update
// can be closed neither by a tap outside nor by escape, and offers no way out.
GlassDialog {
    id: root
    objectName: "updateDialog"
    accessibleName: qsTrId("newVersionAvailable")
    // forceUpdate, latestVersion, releaseNotes, downloadUrls [{name, url}]
    property var info: ({})
    readonly property bool forced: info && info.forceUpdate === true
    readonly property var links: info && info.downloadUrls ? info.downloadUrls : []
    readonly property color grey: Theme.isLightTheme ? "#4A4A6A" : "#9CA3AF"
    signal download(string url)
    signal skipped()
    // The shell's request this dialog answers.
    property int requestId: 0

    width: Math.min(360, (parent ? parent.width : 400) - 40)
    padding: 24
    closePolicy: forced ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)

    contentItem: ColumnLayout {
        spacing: 0
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 64; height: 64; radius: 32
            color: Theme.infoBackground
            border.width: 1; border.color: Theme.infoBorder
            Icon { anchors.centerIn: parent; name: "system_update"; size: 28; color: Theme.infoForeground }
        }
        Text {
            textFormat: Text.PlainText
            objectName: "updateTitle"
            Layout.topMargin: 20
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTrId("newVersionAvailable")
            font.pixelSize: 20; font.weight: Font.Bold
            color: Theme.isLightTheme ? "#1A1A2E" : "#FFFFFF"
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            objectName: "updateVersion"
            Layout.topMargin: 8
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "v" + (root.info && root.info.latestVersion ? root.info.latestVersion : "")
            font.pixelSize: 14
            color: root.grey
        }
        Rectangle {
            objectName: "updateRequiredBadge"
            visible: root.forced
            Layout.topMargin: 8
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: parent.width
            implicitWidth: badgeText.implicitWidth + 24
            implicitHeight: badgeText.implicitHeight + 8
            radius: 12
            color: Theme.errorContainer
            border.width: 1; border.color: Theme.error
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                id: badgeText
                textFormat: Text.PlainText
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width - 24)
                elide: Text.ElideRight
                text: qsTrId("updateRequired")
                font.pixelSize: 12; font.weight: Font.Medium
                color: Theme.onErrorContainer
            }
        }
        Rectangle {
            objectName: "updateNotes"
            visible: root.info && root.info.releaseNotes && root.info.releaseNotes.length > 0
            Layout.topMargin: 16
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(160, notes.implicitHeight + 24)
            radius: 12
            color: Theme.isLightTheme ? "#F3F4F6" : "#0DFFFFFF"
            Flickable {
                anchors.fill: parent
                anchors.margins: 12
                contentHeight: notes.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {
                    id: notesBar
                    policy: notes.implicitHeight > height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                }
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    id: notes
                    textFormat: Text.PlainText
                    // Clear of the scroll bar, which stands on the left in a right-to-left layout.
                    x: notesBar.mirrored ? 10 : 0
                    width: parent.width - 10
                    wrapMode: Text.Wrap
                    text: root.info && root.info.releaseNotes ? root.info.releaseNotes : ""
                    font.pixelSize: 13
                    lineHeight: 1.5
                    color: root.grey
                }
            }
        }
        Item { Layout.preferredHeight: 20; Layout.fillWidth: true }
        Repeater {
            model: root.links
            delegate: UpdateDownloadButton {
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                objectName: index === 0 ? "updateDownloadPrimary" : "updateDownload"
                primary: index === 0
                text: modelData.name
                onTapped: root.download(modelData.url)
            }
        }
        TapArea {
            objectName: "updateLater"
            visible: !root.forced
            Layout.topMargin: 4
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: laterText.implicitWidth + 24
            implicitHeight: laterText.implicitHeight + 16
            label: laterText.text
            onTapped: { root.skipped(); root.close() }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                id: laterText
                textFormat: Text.PlainText
                anchors.centerIn: parent
                text: qsTrId("later")
                font.pixelSize: 14
                color: root.grey
            }
        }
    }

    component UpdateDownloadButton: TapArea {
        id: button
        property bool primary: false
        property string text: ""
        label: text
        radius: 12
        implicitHeight: 14 + 14 + caption.implicitHeight
        Rectangle {
            anchors.fill: parent
            radius: 12
            visible: button.primary
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Theme.primary }
                GradientStop { position: 1; color: Theme.secondary }
            }
        }
        Rectangle {
            anchors.fill: parent
            radius: 12
            visible: !button.primary
            color: Theme.isLightTheme ? "#F3F4F6" : "#0DFFFFFF"
            border.width: 1; border.color: Theme.overlayColor
        }
        RowLayout {
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width - 24)
            spacing: 8
            Icon {
                name: button.primary ? "download" : "open_in_new"
                size: 18
                color: button.primary ? "white" : root.grey
            }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                id: caption
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: button.text
                elide: Text.ElideRight
                font.pixelSize: 14
                font.weight: button.primary ? Font.Bold : Font.Medium
                color: button.primary ? "white" : root.grey
            }
        }
    }
}
