import QtQuick
import Vabrix.Kit

// A translucent card with a hairline border over the blurred backdrop.
Item {
    id: root
    property Item backdrop: null
    property int blurIntensity: 3           // light, subtle, medium, standard, strong
    property real radius: 20
    property real padding: 20
    property bool selected: false
    property color accentColor: Theme.primary
    property color fillColor: "transparent"  // transparent: the glass gradient
    default property alias content: holder.data
    readonly property var sigmas: [8, 10, 12, 12, 30]

    implicitWidth: holder.childrenRect.width + 2 * padding
    implicitHeight: holder.childrenRect.height + 2 * padding

    FrostedBackdrop {
        anchors.fill: parent
        backdrop: root.backdrop
        sigma: root.sigmas[Math.max(0, Math.min(4, root.blurIntensity))]
        radius: root.radius
    }
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: root.fillColor
        gradient: root.fillColor.a > 0 ? null : glass
        border.width: root.selected ? 1.5 : 1
        border.color: root.selected ? Theme.colorWithOpacity(root.accentColor, 0.5) : Theme.overlayColor
        Gradient {
            id: glass
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: Theme.glassGradientColors[0] }
            GradientStop { position: 1; color: Theme.glassGradientColors[1] }
        }
    }
    Item {
        id: holder
        anchors.fill: parent
        anchors.margins: root.padding
    }
}
