import QtQuick
import Vabrix.Kit

// One figure of the invite statistics: icon box, label, value and an optional subtitle. Horizontal: the
// icon on the leading side, the label above the value, the subtitle beside the value.
GlassCard {
    id: tile
    property string icon: "group"
    property color tint: Theme.primary
    property color valueColor: Theme.text
    property string label: ""
    property string value: ""
    property string subtitle: ""
    property bool compact: false
    property bool horizontal: false
    readonly property real box: compact ? 36 : 44

    blurIntensity: 3
    radius: compact ? 14 : 16
    padding: compact ? 14 : 20
    implicitHeight: (horizontal ? Math.max(box, textColumn.implicitHeight) : verticalStack.implicitHeight) + 2 * padding
    // The figure is read whole: label, value and what the subtitle adds.
    Accessible.role: Accessible.StaticText
    Accessible.name: tile.label + ": " + tile.value + (tile.subtitle.length > 0 ? ", " + tile.subtitle : "")

    Rectangle {
        id: iconBox
        width: tile.box
        height: tile.box
        radius: tile.compact ? 10 : 12
        color: Theme.colorWithOpacity(tile.tint, 0.15)
        anchors.left: parent.left
        anchors.verticalCenter: tile.horizontal ? parent.verticalCenter : undefined
        Icon {
            anchors.centerIn: parent
            name: tile.icon
            size: tile.compact ? 18 : 22
            color: tile.tint
        }
    }

    Column {
        id: verticalStack
        visible: !tile.horizontal
        width: parent.width
        spacing: 0
        Item { width: 1; height: tile.box + (tile.compact ? 10 : 14) }
        Text {
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignLeft
            width: parent.width
            text: tile.label
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pixelSize: tile.compact ? 10 : 12
            color: Theme.textSecondary
        }
        Item { width: 1; height: 4 }
        Text {
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignLeft
            objectName: tile.objectName + "Value"
            width: parent.width
            text: tile.value
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pixelSize: tile.compact ? 22 : 28
            font.bold: true
            color: tile.valueColor
        }
        Item { width: 1; height: 2; visible: tile.subtitle.length > 0 }
        Text {
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignLeft
            width: parent.width
            visible: tile.subtitle.length > 0
            text: tile.subtitle
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pixelSize: tile.compact ? 9 : 11
            color: Theme.textSecondary
        }
    }

    Column {
        id: textColumn
        visible: tile.horizontal
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: iconBox.right
        anchors.leftMargin: 12
        width: parent.width - tile.box - 12
        spacing: 2
        Text {
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignLeft
            width: parent.width
            text: tile.label
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pixelSize: tile.compact ? 10 : 12
            color: Theme.textSecondary
        }
        Row {
            width: parent.width
            spacing: 8
            Text {
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                id: hValue
                objectName: tile.objectName + "Value"
                text: tile.value
                font.family: Theme.fontFamily
                font.pixelSize: tile.compact ? 22 : 28
                font.bold: true
                color: tile.valueColor
            }
            Text {
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                anchors.baseline: hValue.baseline
                width: Math.max(0, parent.width - hValue.width - parent.spacing)
                visible: tile.subtitle.length > 0
                text: tile.subtitle
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: tile.compact ? 9 : 11
                color: Theme.textSecondary
            }
        }
    }
}
