import QtQuick
import Vabrix.Kit
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// The glass dialog frame: modal, centred, opaque fill (the page behind must not show through the text),
// hairline border. It takes the keyboard focus when it opens (on its first control), Escape closes it, and
// the focus goes back to where it was when it closes. A screen reader hears it by `accessibleName`.
Popup {
    id: root
    property real cornerRadius: 24
    property color lightFill: "#F8F8FC"
    property color darkFill: "#181820"
    // What a screen reader calls the dialog, in the interface language ("Payment method").
    property string accessibleName: ""
    // Where the focus was before the dialog took it.
    property Item returnFocusTo: null
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onAccessibleNameChanged: nameForReader()
    Component.onCompleted: nameForReader()
    onAboutToShow: returnFocusTo = root.parent && root.parent.Window.window ? root.parent.Window.activeFocusItem : null
    // A dialog whose own opening put the focus on a control inside keeps it; otherwise its first control takes it.
    onOpened: focusFirstControl()
    // The reader's node of a popup is the frame Qt makes around its content, a page whose title is its name.
    function nameForReader() {
        const frame = root.contentItem ? root.contentItem.parent : null
        if (!frame)
            return
        if ("title" in frame)
            frame.title = root.accessibleName
        frame.Accessible.role = Accessible.Dialog
        frame.Accessible.name = root.accessibleName
    }
    function holds(item) {
        for (let at = item; at; at = at.parent)
            if (at === root.contentItem)
                return true
        return false
    }
    function focusFirstControl() {
        const window = root.contentItem ? root.contentItem.Window.window : null
        const now = window ? window.activeFocusItem : null
        if (now && now !== root.contentItem && root.holds(now))
            return
        const first = root.contentItem ? root.contentItem.nextItemInFocusChain(true) : null
        if (first && root.holds(first))
            first.forceActiveFocus(Qt.TabFocusReason)
    }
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
        color: Theme.isLightTheme ? root.lightFill : root.darkFill
        border.width: 1
        border.color: Theme.overlayColor
    }
}
