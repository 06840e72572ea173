import QtQuick
import QtQuick.Layouts
import Vabrix.Kit

// The store pages' loading, error and empty views: a spinner; an icon, the message and "Retry"; or an
// icon and the empty text. Shows nothing when none of them applies.
Item {
    id: root
    property bool loading: false
    property string error: ""
    property bool hasError: false
    property bool empty: false
    property string emptyText: ""
    property string emptyIcon: "inventory_2"
    property string retryName: "storeRetry"
    signal retry()
    visible: loading || hasError || empty

    Spinner {
        anchors.centerIn: parent
        visible: root.loading
        running: root.loading && root.visible
        size: 36
        color: Theme.primary
    }
    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 64, 420)
        visible: !root.loading
        spacing: 12
        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: root.hasError ? "error" : root.emptyIcon
            size: 64
            color: root.hasError ? Theme.onErrorContainer : Theme.textSecondary
        }
        Text {
            objectName: root.retryName.length > 0 ? root.retryName + "Message" : ""
            textFormat: Text.PlainText
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.hasError ? root.error : root.emptyText
            color: Theme.textSecondary
            font.pixelSize: 15
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        GlassButton {
            objectName: root.retryName
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 12
            visible: root.hasError
            text: qsTrId("retry")
            onTapped: root.retry()
        }
    }
}
