import QtQuick
import QtQuick.Controls.Basic

// The controls' tool tip over the item it is given as its parent, shown after the usual half second. Made by
// a loader while the pointer rests on that item, so a page with tips loads the controls module only when a
// tip is asked for.
ToolTip {
    delay: 500
    visible: text.length > 0
}
