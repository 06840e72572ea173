import QtQuick
import Vabrix.Kit

// The primary gradient filling its parent (a highlighted card's badge, the chosen chip).
Rectangle {
    property color endColor: Theme.secondary
    anchors.fill: parent
    radius: parent.radius
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: Theme.primary }
        GradientStop { position: 1; color: endColor }
    }
}
