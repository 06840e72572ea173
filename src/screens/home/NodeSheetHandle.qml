import QtQuick
import Vabrix.Kit

// The grip in the sheet's header: two chevron groups around a short bar that point the other way once
// the sheet is open, with a slow idle bob that stills as the sheet opens. Taps and vertical drags over
// the whole area, transparent parts included, go to the page.
Item {
    id: root
    property bool light: true
    property real progress: 0
    signal tapped()
    signal dragged(real deltaY)
    signal dragFinished()

    implicitHeight: 36
    readonly property real o: 0.55 - 0.25 * progress
    readonly property color ink: light ? "#000000" : "#ffffff"
    // Up 3 pixels in 1.6 s and down again, eased in and out by a sine: over the clock's 3.2 s cycle that is
    // 1.5 (1 - cos 2 pi phase). A bob of a fraction of a pixel a step needs no more than 15 steps a second.
    readonly property real bob: 1.5 * (1 - Math.cos(2 * Math.PI * bobClock.phase))
    MotionClock {
        id: bobClock
        objectName: "nodeSheetHandleClock"
        period: 3200
        rate: 15
        live: root.progress < 1
    }

    component ChevronGroup: Item {
        id: group
        property real progress: 0
        property real o: 0.5
        property color ink: "black"
        width: 14; height: 14
        rotation: 180 * progress
        Repeater {
            model: [0.95, 0.55, 0.25]
            Text {
                textFormat: Text.PlainText
                Accessible.ignored: true
                required property var modelData
                required property int index
                anchors.horizontalCenter: parent.horizontalCenter
                y: -2 + index * 4
                text: Icons.glyph("expand_less")
                font.family: Icons.family
                font.pixelSize: 14
                color: group.ink
                opacity: group.o * modelData
            }
        }
    }

    Row {
        anchors.centerIn: parent
        anchors.verticalCenterOffset: -root.bob * (1 - root.progress)
        spacing: 6
        ChevronGroup { anchors.verticalCenter: parent.verticalCenter; progress: root.progress; o: root.o; ink: root.ink }
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 28; height: 4; radius: 2
            color: root.ink
            opacity: root.o
        }
        ChevronGroup { anchors.verticalCenter: parent.verticalCenter; progress: root.progress; o: root.o; ink: root.ink }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: Qt.SizeVerCursor
        property real lastY: 0
        property bool moved: false
        preventStealing: true
        onPressed: (mouse) => { lastY = mapToItem(null, mouse.x, mouse.y).y; moved = false }
        onPositionChanged: (mouse) => {
            const y = mapToItem(null, mouse.x, mouse.y).y
            if (!moved && Math.abs(y - lastY) < 4)
                return
            moved = true
            root.dragged(y - lastY)
            lastY = y
        }
        onReleased: if (moved) root.dragFinished()
        onClicked: if (!moved) root.tapped()
    }
    Accessible.role: Accessible.Button
    Accessible.name: qsTrId("selectNode")
    Accessible.onPressAction: root.tapped()
    activeFocusOnTab: true
    Keys.onSpacePressed: event => { root.tapped(); event.accepted = true }
    Keys.onReturnPressed: event => { root.tapped(); event.accepted = true }
    Keys.onEnterPressed: event => { root.tapped(); event.accepted = true }
    Rectangle {
        objectName: "focusRing"
        anchors.fill: parent
        radius: 8
        color: "transparent"
        border.width: 2
        border.color: Theme.primary
        visible: root.activeFocus
    }
}
