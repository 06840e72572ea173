import QtQuick
import QtQuick.Layouts
import Vabrix.Kit

// A store page as the shell frames it, for the picture renderer: the window background and, for a side
// page, a header with the back control and the title.
Rectangle {
    id: frame
    property var shell: null
    property url page
    property string headingKey: ""
    readonly property string heading: headingKey !== "" ? qsTrId(headingKey) : ""
    readonly property Item item: loader.item
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true
    gradient: Gradient {
        GradientStop { position: 0; color: Theme.backgroundGradient[0] }
        GradientStop { position: 1; color: Theme.backgroundGradient[Theme.backgroundGradient.length - 1] }
    }
    RowLayout {
        id: header
        visible: frame.heading !== ""
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        height: visible ? 44 : 0
        spacing: 8
        Icon { name: "arrow_back"; size: 22; color: Theme.text
               transform: Scale { xScale: frame.LayoutMirroring.enabled ? -1 : 1; origin.x: 11 } }
        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: frame.heading; font.pixelSize: 18; font.weight: Font.Bold; color: Theme.text }
        Item { Layout.fillWidth: true }
    }
    Loader {
        id: loader
        anchors.fill: parent
        anchors.topMargin: header.visible ? 64 : 0
        Component.onCompleted: setSource(frame.page, { shell: frame.shell })
    }
}
