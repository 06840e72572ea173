import QtQuick
import QtQuick.Layouts
import Vabrix.Kit

// The home tab's traffic card while connected: the node, the time connected and both rates. Made by the
// page on connecting and released on disconnecting, in a file of its own so that a window never connected
// does not load what only this card uses.
Rectangle {
    objectName: "trafficCard"
    // The home page it belongs to: its controller and its width.
    required property var page
    width: Math.min(trafficColumn.implicitWidth + 24, page.width / 2 - 40)
    // The card's figures in one line for a reader: the node, how long, and both rates.
    Accessible.role: Accessible.StaticText
    Accessible.name: [page.home.selectedNodeName, page.home.uptimeText, "↑ " + page.home.uploadRateText,
                      "↓ " + page.home.downloadRateText].filter(s => s.length > 0).join(", ")
    height: trafficColumn.implicitHeight + 16
    radius: 14
    color: Theme.isLightTheme ? Qt.rgba(1, 1, 1, 0.6) : Qt.rgba(1, 1, 1, 0.06)
    border.width: 1
    border.color: Theme.overlayColor
    ColumnLayout {
        id: trafficColumn
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        // No width cap bound to the column here: the column's own width follows its implicit width,
        // so such a cap would hold the card to its rates line and cut the name.
        RowLayout {
            visible: page.home.selectedNodeName.length > 0
            Layout.alignment: Qt.AlignRight
            spacing: 6
            Rectangle { width: 6; height: 6; radius: 3; color: Theme.successForeground }
            Text {
                objectName: "trafficNodeName"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: page.home.selectedNodeName
                elide: Text.ElideRight
                color: Theme.text
                font.pixelSize: 12
            }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                objectName: "uptimeText"
                text: page.home.uptimeText
                font.family: "Consolas"
                font.pixelSize: 12
                color: Theme.textMuted
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 4
            Icon { name: "arrow_upward"; size: 14; color: Theme.textMuted }
            Text {
                textFormat: Text.PlainText
                objectName: "uploadRate"
                text: page.home.uploadRateText
                font.family: "Consolas"
                font.pixelSize: 13
                color: Theme.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item { width: 6; height: 1 }
            Icon { name: "arrow_downward"; size: 14; color: Theme.successForeground }
            Text {
                textFormat: Text.PlainText
                objectName: "downloadRate"
                text: page.home.downloadRateText
                font.family: "Consolas"
                font.pixelSize: 13
                color: Theme.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
