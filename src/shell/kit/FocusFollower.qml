import QtQuick

// Keeps the control with the keyboard focus in sight: when Tab (or anything else) moves the focus to an item
// that a scrolling area holds outside its view (a settings row below the fold), the area scrolls just far
// enough to show it with a margin, so the focus ring is always on screen. One in a window serves every
// scrolling area in it, nested ones from the inside out.
Item {
    id: root
    // The window whose focus is followed; by default the one this item is in.
    property var window: root.Window.window
    property real margin: 16
    visible: false

    function isFlickable(item) {
        return item && item.contentItem !== undefined && item.contentY !== undefined
            && item.flickableDirection !== undefined && item.contentHeight !== undefined
    }
    function reveal(item) {
        for (let at = item ? item.parent : null; at; at = at.parent) {
            if (!root.isFlickable(at) || !at.visible || at.contentHeight <= at.height)
                continue
            const box = item.mapToItem(at.contentItem, 0, 0, item.width, item.height)
            const top = at.contentY
            const bottom = top + at.height
            let target = top
            if (box.y - root.margin < top || box.height + 2 * root.margin > at.height)
                target = box.y - root.margin
            else if (box.y + box.height + root.margin > bottom)
                target = box.y + box.height + root.margin - at.height
            const lowest = at.originY - at.topMargin
            const highest = at.originY + Math.max(0, at.contentHeight + at.bottomMargin - at.height)
            target = Math.max(lowest, Math.min(highest, target))
            if (Math.abs(target - at.contentY) >= 1) {
                at.cancelFlick()
                at.contentY = target
            }
        }
    }
    Connections {
        target: root.window
        ignoreUnknownSignals: true
        function onActiveFocusItemChanged() {
            if (root.window && root.window.activeFocusItem)
                root.reveal(root.window.activeFocusItem)
        }
    }
}
