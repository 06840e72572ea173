import QtQuick
import QtQuick.Layouts
import Vabrix.Kit

// One tool's card: icon and title, the copy button and the run button in one row, the tool's own inputs
// (a component) below, then its result text. `key` names the card's controls for automation:
// <key>Card, <key>RunButton, <key>CopyButton, <key>Result.
GlassCard {
    id: card
    property string key: ""
    property string title: ""
    property string icon: "help"
    property string buttonLabel: ""
    property string resultText: ""
    property bool busy: false
    property bool canCopy: false
    property bool compact: false
    property Component inputs: null
    signal runRequested()
    signal copyRequested()

    objectName: key + "Card"
    Layout.fillWidth: true
    Layout.preferredHeight: column.implicitHeight + 2 * padding
    padding: compact ? 16 : 20
    radius: compact ? 16 : 20

    ColumnLayout {
        id: column
        width: parent.width
        spacing: card.compact ? 10 : 12

        RowLayout {
            Layout.fillWidth: true
            spacing: card.compact ? 8 : 12
            Rectangle {
                Layout.preferredWidth: card.compact ? 32 : 36
                Layout.preferredHeight: Layout.preferredWidth
                radius: 10
                color: Theme.colorWithOpacity(Theme.primary, Theme.isLightTheme ? 0.10 : 0.18)
                Icon {
                    anchors.centerIn: parent
                    name: card.icon
                    size: card.compact ? 18 : 20
                    color: Theme.primary
                }
            }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                text: card.title
                elide: Text.ElideRight
                font.pixelSize: card.compact ? 15 : 16
                font.weight: Font.Bold
                color: Theme.text
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            TapArea {
                objectName: card.key + "CopyButton"
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                radius: 10
                inkEffects: true
                // Five cards have one: each is named after its tool.
                label: qsTrId("copyDiagnosticsOf").arg(card.title)
                tapEnabled: card.canCopy
                opacity: card.canCopy ? 1 : 0.35
                onTapped: card.copyRequested()
                Icon {
                    anchors.centerIn: parent
                    name: "content_copy"
                    size: 18
                    color: Theme.textSecondary
                }
            }
            GlassButton {
                objectName: card.key + "RunButton"
                Layout.preferredHeight: 40
                Layout.preferredWidth: Math.min(implicitWidth, card.compact ? 180 : 220)
                text: card.buttonLabel
                busy: card.busy
                tapEnabled: !card.busy
                onTapped: card.runRequested()
            }
        }

        Loader {
            Layout.fillWidth: true
            visible: card.inputs !== null
            sourceComponent: card.inputs
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: result.implicitHeight + 20
            radius: 12
            color: Theme.isLightTheme ? Theme.colorWithOpacity("#000000", 0.035) : Theme.colorWithOpacity("#FFFFFF", 0.04)
            border.width: 1
            border.color: Theme.colorWithOpacity(Theme.outline, 0.35)
            TextEdit {
                id: result
                objectName: card.key + "Result"
                x: 12
                y: 10
                width: parent.width - 24
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                // Each line in its own direction (a sentence in the interface's, the figures and a ping report
                // left to right), all on the start side: isolated, a line's direction no longer follows the
                // first line's.
                text: card.resultText.split("\n").map(line => line === "" ? line : "\u2068" + line + "\u2069").join("\n")
                color: Theme.textSecondary
                selectionColor: Theme.colorWithOpacity(Theme.primary, 0.35)
                selectedTextColor: Theme.text
                font.pixelSize: card.compact ? 13 : 14
                // Results are mostly Latin figures and addresses: keep them in reading order on the start side.
                horizontalAlignment: TextEdit.AlignLeft
                Accessible.role: Accessible.StaticText
                Accessible.name: card.resultText
            }
        }
    }
}
