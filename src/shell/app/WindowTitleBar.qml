import QtQuick
import Vabrix.Kit

// The 38-pixel strip that lets the frameless window be dragged, with its minimise, maximise and close
// buttons at the end. A double tap maximises or restores, as the maximise button does; `toggleMaximize`
// is handed in by the signed-in shell, which routes it through its own state object.
Item {
    id: root
    property var window: null
    property bool dark: false
    // Space after the window buttons at the strip's end.
    property real endGap: 0
    property var toggleMaximize: null
    height: 38

    function toggle() {
        if (root.toggleMaximize) {
            root.toggleMaximize()
            return
        }
        if (!root.window)
            return
        if (root.window.visibility === Window.Maximized)
            root.window.showNormal()
        else
            root.window.showMaximized()
    }

    DragHandler {
        target: null
        onActiveChanged: {
            // A full-screen window does not move.
            if (active && root.window && root.window.visibility !== Window.FullScreen)
                root.window.startSystemMove()
        }
    }
    TapHandler {
        onDoubleTapped: root.toggle()
    }
    WindowButtons {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.rightMargin: root.endGap
        window: root.window
        dark: root.dark
        onMaximiseTapped: root.toggle()
    }
}
