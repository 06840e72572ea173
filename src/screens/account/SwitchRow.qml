import QtQuick
import QtQuick.Layouts
import Vabrix.Kit

// A row with an icon badge, a title, a wrapping subtitle and a switch at the end.
Item {
    id: root
    property string icon: "settings"
    property string title: ""
    property string subtitle: ""
    property bool checked: false
    property bool switchEnabled: true
    property bool compact: false
    property alias switchItem: toggle
    signal toggled(bool value)
    implicitHeight: Math.max(row.implicitHeight + 20, 56)

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 12
        GlassIconBox { icon: root.icon; compact: true; Layout.alignment: Qt.AlignTop }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: root.title
                wrapMode: Text.Wrap
                font.pixelSize: root.compact ? 14 : 15
                font.weight: Font.Medium
                color: Theme.text
                horizontalAlignment: Text.AlignLeft
            }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                Layout.fillWidth: true
                visible: root.subtitle.length > 0
                text: root.subtitle
                wrapMode: Text.Wrap
                font.pixelSize: root.compact ? 11 : 12
                color: Theme.textSecondary
                horizontalAlignment: Text.AlignLeft
            }
        }
        ToggleSwitch {
            id: toggle
            checked: root.checked
            enabledState: root.switchEnabled
            label: root.title
            onToggled: value => root.toggled(value)
        }
    }
}
