import QtQuick
import Vabrix.Kit

// One glyph of the icon font, by its name in the icon table.
Text {
    textFormat: Text.PlainText
    property string name: "help"
    property real size: 20
    text: Icons.glyph(name)
    font.family: Icons.family
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
