import QtQuick
import QtQuick.Layouts
import Vabrix.Kit

// One row of the profile's lists: icon badge, title, optional trailing value and, when tappable, a chevron.
TapArea {
    id: root
    property string icon: "settings"
    property string title: ""
    property string value: ""
    property bool actionable: true
    property bool compact: false
    property color iconColor: Theme.primary
    default property alias trailingContent: trailingHolder.data
    // A row that only shows something (a version, or a choice made by the controls it holds) is no
    // button: a reader finds its texts and controls, and it stays enabled so those controls answer the
    // pointer, the keyboard and the reader.
    label: root.actionable ? root.title : ""
    tapEnabled: root.actionable
    enabled: true
    inkEffects: root.actionable
    radius: 12
    implicitHeight: compact ? 52 : 56

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 12
        GlassIconBox { icon: root.icon; iconColor: root.iconColor; compact: true }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: root.title
            elide: Text.ElideRight
            font.pixelSize: root.compact ? 14 : 15
            font.weight: Font.Medium
            color: Theme.text
            horizontalAlignment: Text.AlignLeft
        }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            visible: root.value.length > 0
            text: root.value
            font.pixelSize: 13
            color: Theme.textSecondary
            Layout.maximumWidth: root.width * 0.4
            elide: Text.ElideRight
        }
        Row {
            id: trailingHolder
            spacing: 6
            visible: children.length > 0
        }
        Icon {
            visible: root.actionable
            name: root.LayoutMirroring.enabled ? "chevron_left" : "chevron_right"
            size: 20
            color: Theme.textSecondary
        }
    }
}
