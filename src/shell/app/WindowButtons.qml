import QtQuick
import Vabrix.Kit

// The minimise, maximise and close buttons at the end of the title bar: a plain row of three fixed-size
// buttons (the strip is on the way to the first frame, which then needs no layouts module). The maximise
// button asks the title bar, which knows how the window is maximised and restored. The row follows the
// layout's direction, so in a right-to-left layout (where the side bar stands on the right) the buttons sit at
// the window's other corner, close outermost.
Row {
    id: buttons
    property var window: null
    property bool dark: false
    signal maximiseTapped()
    spacing: 0
    CaptionButton {
        objectName: "captionMinimise"
        icon: "remove"; label: qsTrId("captionMinimize")
        iconColor: buttons.dark ? "#9CA3AF" : "#4A4A6A"
        onTapped: buttons.window.showMinimized()
    }
    CaptionButton {
        objectName: "captionMaximise"
        icon: "crop_square"; label: qsTrId("captionMaximize")
        iconColor: buttons.dark ? "#9CA3AF" : "#4A4A6A"
        onTapped: buttons.maximiseTapped()
    }
    CaptionButton {
        objectName: "captionClose"
        icon: "close"; label: qsTrId("captionClose")
        iconColor: buttons.dark ? "#9CA3AF" : "#4A4A6A"
        hoverColor: "#E81123"; hoverIconColor: "white"
        onTapped: buttons.window.close()
    }
}
