import QtQuick
import Vabrix.Kit

// An icon in a rounded, tinted square.
Rectangle {
    id: root
    property string icon: "help"
    property color iconColor: Theme.primary
    property color fillColor: Theme.colorWithOpacity(iconColor, 0.10)
    property color borderColor: Theme.colorWithOpacity(iconColor, 0.30)
    property bool compact: false
    property real side: compact ? 36 : 40
    property real iconSize: compact ? 18 : 20
    implicitWidth: side
    implicitHeight: side
    radius: 12
    color: fillColor
    border.width: 1
    border.color: borderColor
    Accessible.ignored: true

    Icon {
        anchors.centerIn: parent
        name: root.icon
        size: root.iconSize
        color: root.iconColor
    }
}
