import QtQuick
import Vabrix.Kit
import QtQuick.Layouts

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
            box.opacity = 1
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
    Timer { id: hideTimer; interval: 2000; onTriggered: box.opacity = 0 }

    Rectangle {
        id: box
        objectName: "toast"
        opacity: 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 180 } }
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        width: Math.min(parent.width - 32, 560)
        height: row.implicitHeight + 28
        radius: 14
        color: Theme.withOpacity(ToastCenter.backgroundOf(root.type), Theme.light ? 0.85 : 0.6)
        border.width: 0.5
        border.color: ToastCenter.borderOf(root.type)
        Accessible.role: Accessible.AlertMessage
        Accessible.name: root.text
        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 16; anchors.rightMargin: 16
            spacing: 10
            Icon { name: ToastCenter.iconOf(root.type); size: 20; color: ToastCenter.foregroundOf(root.type) }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: root.text
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                font.pixelSize: 14; font.weight: Font.Medium
                color: Theme.light ? "#1F2937" : "#FFFFFF"
            }
        }
    }
}
