import QtQuick
import QtQuick.Layouts
import Vabrix.Kit

// The 38-pixel strip that lets the frameless window be dragged, with its minimise, maximise and close
// buttons at the end.
Item {
    id: root
    property var window: null
    property bool dark: false
    height: 38

    DragHandler {
        target: null
        onActiveChanged: if (active && root.window) root.window.startSystemMove()
    }
    RowLayout {
        anchors.top: parent.top
        anchors.right: parent.right
        spacing: 0
        LayoutMirroring.enabled: false
        CaptionButton {
            objectName: "captionMinimise"
            icon: "remove"; label: "Minimize"
            iconColor: root.dark ? "#9CA3AF" : "#4A4A6A"
            onTapped: root.window.showMinimized()
        }
        CaptionButton {
            objectName: "captionMaximise"
            icon: "crop_square"; label: "Maximize"
            iconColor: root.dark ? "#9CA3AF" : "#4A4A6A"
            onTapped: root.window.visibility === Window.Maximized ? root.window.showNormal() : root.window.showMaximized()
        }
        CaptionButton {
            objectName: "captionClose"
            icon: "close"; label: "Close"
            iconColor: root.dark ? "#9CA3AF" : "#4A4A6A"
            hoverColor: "#E81123"; hoverIconColor: "white"
            onTapped: root.window.close()
        }
    }
}
