import QtQuick
import Vabrix.Kit

// The blurred view of what lies behind a glass surface: the backdrop item, cut to this item's place,
// blurred with the given sigma and clipped to the corner radius. Without a backdrop there is nothing to
// blur, so the capture, the blur passes and the mask are not made at all. They live in FrostedBlur.qml,
// loaded by its address only then: its graphical-effects import brings a plugin and a shader compiler
// into the process (about 9 MB and 20 ms), which no surface without a backdrop should pay.
Item {
    id: root
    property Item backdrop: null
    property real sigma: 12
    property real radius: 12

    Loader {
        anchors.fill: parent
        active: root.backdrop !== null
        source: "FrostedBlur.qml"
        onLoaded: item.area = root
    }
}
