import QtQuick
import Vabrix.Kit

// A window-frame button (minimise, maximise, close): 46 x 32, hover background.
TapArea {
    id: root
    property string icon: "close"
    property color hoverColor: Theme.colorWithOpacity(Theme.text, 0.08)
    property color iconColor: Theme.textSecondary
    property color hoverIconColor: iconColor
    width: 46; height: 32
    inkEffects: false
    Rectangle {
        anchors.fill: parent
        color: hover.hovered ? root.hoverColor : "transparent"
        Behavior on color { ColorAnimation { duration: 100 } }
    }
    Icon { anchors.centerIn: parent; name: root.icon; size: 16; color: hover.hovered ? root.hoverIconColor : root.iconColor }
    HoverHandler { id: hover }
}
