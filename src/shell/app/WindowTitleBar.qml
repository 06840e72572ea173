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
    // A plain row of the three fixed-size buttons: the strip is on the way to the first frame, which then
    // needs no layouts module. It follows the layout's direction, so in a right-to-left layout (where the
    // side bar stands on the right) the buttons sit at the window's other corner, close outermost.
    Row {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.rightMargin: root.endGap
        spacing: 0
        CaptionButton {
            objectName: "captionMinimise"
            icon: "remove"; label: qsTrId("captionMinimize")
            iconColor: root.dark ? "#9CA3AF" : "#4A4A6A"
            onTapped: root.window.showMinimized()
        }
        CaptionButton {
            objectName: "captionMaximise"
            icon: "crop_square"; label: qsTrId("captionMaximize")
            iconColor: root.dark ? "#9CA3AF" : "#4A4A6A"
            onTapped: root.toggle()
        }
        CaptionButton {
            objectName: "captionClose"
            icon: "close"; label: qsTrId("captionClose")
            iconColor: root.dark ? "#9CA3AF" : "#4A4A6A"
            hoverColor: "#E81123"; hoverIconColor: "white"
            onTapped: root.window.close()
        }
    }
}
