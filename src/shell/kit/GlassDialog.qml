import QtQuick
import Vabrix.Kit
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// The glass dialog frame: modal, centred, opaque fill (the page behind must not show through the text),
// hairline border. It takes the keyboard focus when it opens, Escape closes it, and the focus goes back
// to where it was when it closes.
Popup {
    id: root
    property real cornerRadius: 24
    property color lightFill: "#F8F8FC"
    property color darkFill: "#181820"
    // Where the focus was before the dialog took it.
    property Item returnFocusTo: null
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onAboutToShow: returnFocusTo = root.parent && root.parent.Window.window ? root.parent.Window.activeFocusItem : null
    onClosed: {
        // Not when another dialog took the focus meanwhile (a busy note closing under the choice it led to).
        if (root.returnFocusTo && root.returnFocusTo.visible && !root.focusInAnotherDialog())
            root.returnFocusTo.forceActiveFocus(Qt.OtherFocusReason)
        root.returnFocusTo = null
    }
    function focusInAnotherDialog() {
        const window = root.parent ? root.parent.Window.window : null
        for (let at = window ? window.activeFocusItem : null; at; at = at.parent)
            if (at === T.Overlay.overlay)
                return true
        return false
    }
    anchors.centerIn: T.Overlay.overlay
    padding: 24
    width: Math.min(400, (parent ? parent.width : 480) - 80)
    T.Overlay.modal: Rectangle { color: "#66000000" }
    background: Rectangle {
        radius: root.cornerRadius
        color: Theme.light ? root.lightFill : root.darkFill
        border.width: 1
        border.color: Theme.overlay
    }
}
