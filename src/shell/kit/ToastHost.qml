import QtQuick
import Vabrix.Kit

// Shows the toasts the toast centre lets through: one at a time, the newest replacing the visible one,
// each for 2 seconds, at most three lines.
Item {
    id: root
    anchors.fill: parent
    property string text: ""
    property int type: 3

    // The 2 seconds count from the first frame that shows the toast: a language switch can hold the next
    // frame back for a second (new fonts, every text laid out again), which must not eat the toast's time.
    property bool waitingForFrame: false

    Connections {
        target: ToastCenter
        function onToast(text, type) {
            root.text = text
            root.type = type
            box.active = true
            box.shown = 1
            hideTimer.stop()
            root.waitingForFrame = root.Window.window !== null
            if (!root.waitingForFrame)
                hideTimer.restart()
        }
    }
    Connections {
        target: root.Window.window
        enabled: root.waitingForFrame
        function onFrameSwapped() {
            root.waitingForFrame = false
            hideTimer.restart()
        }
    }
    Timer { id: hideTimer; interval: 2000; onTriggered: box.shown = 0 }

    // The box is made with the first toast: a window that never shows one (most start-ups) makes none, and
    // the layouts module it lays its text out with is not loaded on the way to the first frame.
    Loader {
        id: box
        property real shown: 0
        active: false
        source: "qrc:/Vabrix/Kit/ToastBox.qml"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        width: Math.min(parent.width - 32, 560)
        onLoaded: {
            item.text = Qt.binding(() => root.text)
            item.type = Qt.binding(() => root.type)
            item.opacity = Qt.binding(() => box.shown)
        }
    }
}
