import QtQuick
import Vabrix.Kit
import Qt5Compat.GraphicalEffects

// The blurred view of what lies behind a glass surface: the backdrop item, cut to this item's place,
// blurred with the given sigma and clipped to the corner radius. Without a backdrop there is nothing to
// blur, so the capture, the blur passes and the mask are not made at all.
Item {
    id: root
    property Item backdrop: null
    property real sigma: 12
    property real radius: 12

    Loader {
        anchors.fill: parent
        active: root.backdrop !== null
        sourceComponent: Item {
            ShaderEffectSource {
                id: capture
                anchors.fill: parent
                visible: false
                live: true
                sourceItem: root.backdrop
                sourceRect: root.backdrop ? root.mapToItem(root.backdrop, 0, 0, root.width, root.height) : Qt.rect(0, 0, 0, 0)
            }
            FastBlur {
                id: blurred
                anchors.fill: parent
                source: capture
                radius: root.sigma * 2
                visible: false
            }
            Rectangle { id: mask; anchors.fill: parent; radius: root.radius; visible: false }
            OpacityMask {
                anchors.fill: parent
                source: blurred
                maskSource: mask
            }
        }
    }
}
