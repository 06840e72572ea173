import QtQuick
import Qt5Compat.GraphicalEffects

// The blur of a FrostedBackdrop (the area): its backdrop cut to the area's place, blurred and clipped to
// the area's corner radius. Loaded only by the area, when it has a backdrop.
Item {
    id: root
    property Item area: null
    readonly property Item backdrop: area ? area.backdrop : null

    ShaderEffectSource {
        id: capture
        anchors.fill: parent
        visible: false
        live: true
        sourceItem: root.backdrop
        sourceRect: root.backdrop ? root.area.mapToItem(root.backdrop, 0, 0, root.area.width, root.area.height) : Qt.rect(0, 0, 0, 0)
    }
    FastBlur {
        id: blurred
        anchors.fill: parent
        source: capture
        radius: root.area ? root.area.sigma * 2 : 0
        visible: false
    }
    Rectangle { id: mask; anchors.fill: parent; radius: root.area ? root.area.radius : 0; visible: false }
    OpacityMask {
        anchors.fill: parent
        source: blurred
        maskSource: mask
    }
}
