import QtQuick
import Vabrix.Kit

// A small grey heading above a group of rows.
Text {
    textFormat: Text.PlainText
    font.pixelSize: 13
    font.weight: Font.DemiBold
    color: Theme.textSecondary
    elide: Text.ElideRight
    horizontalAlignment: Text.AlignLeft
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
