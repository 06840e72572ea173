import QtQuick
import Vabrix.Kit

// Placeholder until the page lands: its title only.
Item {
    property var shell: null
    property string title: ""
    Text {
        anchors.centerIn: parent
        text: parent.title
        color: Theme.text
        font.pixelSize: 20
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
}
