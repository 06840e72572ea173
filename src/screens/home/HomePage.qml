import QtQuick
import Vabrix.Kit
import Vabrix.Home

// The home tab: connect area (connect button, state line, route mode, account alerts), the history
// button, the traffic card while connected and the draggable node sheet. Layout, colour and motion only:
// the state and every action go through the controller and the shell it reads.
Item {
    id: page
    objectName: "homePage"
    property var shell: null
    property string title: ""
    // The pictures show the page on its own; in the window the shell draws the background.
    property bool opaque: false
    readonly property bool compact: Theme.isCompactWidth(width)
    readonly property real windowHeight: page.Window.height > 0 ? page.Window.height : page.height
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    property HomePageState home: HomePageState { shell: page.shell }
    // Written by the handle's gestures and animations, so not a binding; it starts collapsed.
    property real sheetSize: 0
    Component.onCompleted: if (sheetSize <= 0) sheetSize = home.collapsedSize
    readonly property real sheetProgress: home.sheetProgress(sheetSize)
    readonly property real connectButtonScale: home.buttonScale(page.Window.width > 0 ? page.Window.width : page.width)
    // The node list scrolls (a drag, a flick, the wheel or a program), and for a moment after its last move.
    readonly property bool scrolling: nodeList.moving || scrollSettle.running
    Timer { id: scrollSettle; interval: 300 }

    // The state word of a state key ("<connected>_<connecting>_<disconnecting>") and its colour.
    function stateWord(key) {
        const f = key.split("_")
        if (f.length !== 3) return ""
        return f[2] === "true" ? qsTrId("disconnecting") : f[1] === "true" ? qsTrId("connecting")
             : f[0] === "true" ? qsTrId("connected") : qsTrId("disconnected")
    }
    function stateColor(key) {
        const f = key.split("_")
        return f[2] === "true" ? Theme.error : f[1] === "true" ? Theme.textSecondary
             : f[0] === "true" ? Theme.successForeground : Theme.textSecondary
    }

    NumberAnimation {
        id: sheetAnimation
        target: page
        property: "sheetSize"
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.215, 0.61, 0.355, 1.0, 1, 1]
    }
    function animateSheet(to, ms) {
        nodeList.cancelFlick()
        sheetAnimation.stop()
        sheetAnimation.to = to
        sheetAnimation.duration = ms
        sheetAnimation.start()
    }

    Rectangle {
        anchors.fill: parent
        visible: page.opaque
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.backgroundGradient.length ? Theme.backgroundGradient[0] : Theme.scaffoldBackground }
            GradientStop { position: 1; color: Theme.backgroundGradient.length ? Theme.backgroundGradient[Theme.backgroundGradient.length - 1] : Theme.scaffoldBackground }
        }
    }

    // 1. Connection history, first in reading order (top left); drawn over the connect area.
    TapArea {
        objectName: "connectionHistoryButton"
        z: 1
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: page.compact ? 12 : 16
        width: 48; height: 48
        minimumSize: 48
        radius: 14
        inkEffects: true
        label: qsTrId("connectionHistory")
        onTapped: page.home.openHistory()
        Rectangle {
            anchors.fill: parent
            radius: 14
            color: Theme.isLightTheme ? Qt.rgba(1, 1, 1, 0.6) : Qt.rgba(1, 1, 1, 0.06)
            border.width: 1
            border.color: Theme.overlayColor
        }
        Icon { anchors.centerIn: parent; name: "history"; size: 22; color: Theme.text }
    }

    // 2. Connect area, above the collapsed sheet.
    Flickable {
        id: connectArea
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: page.height * (1 - page.home.collapsedSize)
        contentWidth: width
        contentHeight: Math.max(height, connectColumn.implicitHeight)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        // Positioned and anchored, not laid out: the layouts module is a plugin and a library more in every
        // signed-in window.
        Column {
            id: connectColumn
            width: Math.min(connectArea.width - 32, 420)
            x: (connectArea.width - width) / 2
            y: Math.max(0, (connectArea.height - implicitHeight) * 0.875)
            spacing: page.compact ? 10 : 14

            ConnectButton {
                objectName: "connectButton"
                anchors.horizontalCenter: parent.horizontalCenter
                isConnected: page.home.connected
                isConnecting: page.home.connecting
                isDisconnecting: page.home.disconnecting
                buttonScale: page.connectButtonScale
                onTapped: page.home.toggleConnection()
            }

            // The state word; when the state changes the old word fades out while the new one fades in.
            Item {
                anchors.horizontalCenter: parent.horizontalCenter
                implicitWidth: Math.max(stateLine.implicitWidth, stateGhost.opacity > 0 ? stateGhost.implicitWidth : 0)
                implicitHeight: stateLine.implicitHeight
                Text {
                    id: stateGhost
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    property string key: ""
                    opacity: 0
                    text: page.stateWord(key)
                    color: page.stateColor(key)
                    font: stateLine.font
                    Accessible.ignored: true
                }
                Text {
                    id: stateLine
                    textFormat: Text.PlainText
                    objectName: "connectionStatusText"
                    anchors.centerIn: parent
                    readonly property string key: page.home.stateKey
                    property string shownKey: ""
                    Component.onCompleted: shownKey = key
                    onKeyChanged: {
                        stateGhost.key = shownKey
                        shownKey = key
                        crossFade.restart()
                    }
                    text: page.home.disconnecting ? qsTrId("disconnecting")
                        : page.home.connecting ? qsTrId("connecting")
                        : page.home.connected ? qsTrId("connected") : qsTrId("disconnected")
                    color: page.home.disconnecting ? Theme.error
                         : page.home.connecting ? Theme.textSecondary
                         : page.home.connected ? Theme.successForeground : Theme.textSecondary
                    font.pixelSize: 20
                    font.weight: Font.Medium
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ParallelAnimation {
                    id: crossFade
                    NumberAnimation { target: stateLine; property: "opacity"; from: 0; to: 1; duration: 300 }
                    NumberAnimation { target: stateGhost; property: "opacity"; from: 1; to: 0; duration: 300 }
                }
            }

            // What a connect waits for before it can act, under the state word.
            Text {
                objectName: "connectionWaitText"
                textFormat: Text.PlainText
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, connectColumn.width)
                visible: text.length > 0
                text: page.home.waitText
                color: Theme.textSecondary
                font.pixelSize: 13
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            // Why the last connect or disconnect failed, under the state word.
            Text {
                objectName: "connectionFailureText"
                textFormat: Text.PlainText
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, connectColumn.width)
                visible: text.length > 0
                text: page.home.failureText
                color: Theme.error
                font.pixelSize: 13
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            // Route mode: global first, then rule.
            Rectangle {
                id: routeSwitch
                objectName: "routeModeSwitch"
                property bool globalMode: page.home.globalMode
                anchors.horizontalCenter: parent.horizontalCenter
                width: chips.implicitWidth + 8
                height: chips.implicitHeight + 8
                radius: height / 2
                color: Theme.isLightTheme ? Qt.rgba(1, 1, 1, 0.6) : Qt.rgba(1, 1, 1, 0.06)
                border.width: 1
                border.color: Theme.overlayColor
                // A tap between the options flips the mode; a reader uses the options themselves.
                MouseArea { anchors.fill: parent; onClicked: page.home.setGlobalMode(!routeSwitch.globalMode); Accessible.ignored: true }
                Row {
                    id: chips
                    anchors.centerIn: parent
                    spacing: 4
                    // The two modes are one choice: one Tab stop (the mode in use); an arrow key moves to the other.
                    RouteChip {
                        id: globalChip
                        objectName: "routeModeGlobal"
                        compact: page.compact; connected: page.home.connected; accent: page.home.accentColor
                        text: qsTrId("globalMode"); icon: "public"
                        selected: routeSwitch.globalMode
                        other: ruleChip
                        onTapped: page.home.setGlobalMode(true)
                    }
                    RouteChip {
                        id: ruleChip
                        objectName: "routeModeRule"
                        compact: page.compact; connected: page.home.connected; accent: page.home.accentColor
                        text: qsTrId("ruleMode"); icon: "alt_route"
                        selected: !routeSwitch.globalMode
                        other: globalChip
                        onTapped: page.home.setGlobalMode(false)
                    }
                }
            }

            Repeater {
                model: page.home.alerts
                Rectangle {
                    required property var modelData
                    objectName: "accountAlert"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(alertRow.implicitWidth + 24, connectColumn.width)
                    height: alertRow.implicitHeight + 12
                    radius: 10
                    readonly property color fg: modelData.critical ? Theme.onErrorContainer : Theme.warningForeground
                    color: modelData.critical ? Theme.errorContainer : Theme.warningBackground
                    Row {
                        id: alertRow
                        anchors.centerIn: parent
                        spacing: 8
                        Icon {
                            id: alertIcon
                            anchors.verticalCenter: parent.verticalCenter
                            name: modelData.icon; size: 16; color: parent.parent.fg
                        }
                        Text {
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            // What the card leaves beside the icon at its widest.
                            width: Math.min(implicitWidth, connectColumn.width - 24 - alertIcon.width - alertRow.spacing)
                            text: modelData.text
                            color: parent.parent.fg
                            font.pixelSize: 13
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }
    }

    // 3. Traffic, only while connected: made on connecting, released on disconnecting.
    Loader {
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: page.compact ? 12 : 16
        active: page.home.connected
        Component.onCompleted: setSource("TrafficCard.qml", { "page": page })
    }

    // 4. The node sheet.
    Item {
        id: sheet
        objectName: "nodeSheet"
        // Drawn over the history button, which comes first among the page's items for reading order.
        z: 2
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: page.compact ? 8 : 16
        anchors.rightMargin: page.compact ? 8 : 16
        height: page.height * page.sheetSize
        property real size: page.sheetSize

        GlassCard {
            id: sheetCard
            anchors.fill: parent
            anchors.bottomMargin: -radius
            radius: page.compact ? 20 : 28
            padding: 0
            // Nearly opaque: an open sheet covers the connect area.
            fillColor: Theme.isLightTheme ? "#F5FAFAFD" : "#F516161E"
        }
        // Below the rounded top, the rows lie on a solid body: what the card shows there, made opaque (the
        // card's fill over the window's background at the bottom, where the sheet lies), inside the card's
        // hairline. Nothing under an opaque body without corners is drawn again when a row moves over it;
        // under the translucent rounded card every moved row repainted the scaled background glows too.
        Rectangle {
            objectName: "nodeSheetBody"
            x: 1
            y: sheetCard.radius
            width: parent.width - 2
            height: parent.height - y
            color: Qt.tint(Theme.backgroundGradient[2], sheetCard.fillColor)
        }

        Item {
            id: sheetContent
            anchors.fill: parent
            anchors.margins: page.compact ? 12 : 16
            anchors.bottomMargin: 0
            readonly property real spacing: page.compact ? 8 : 10

            // Title, count, the drag handle across what is left, and the three actions; each centred on the
            // row's middle.
            Item {
                id: sheetHeader
                anchors.top: parent.top
                anchors.left: parent.left
                anchors.right: parent.right
                height: Math.max(sheetTitle.implicitHeight, nodeCountText.implicitHeight, 36, sheetActions.implicitHeight)
                Text {
                    id: sheetTitle
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    textFormat: Text.PlainText
                    text: qsTrId("selectNode")
                    font.pixelSize: page.compact ? 16 : 18
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    textFormat: Text.PlainText
                    id: nodeCountText
                    objectName: "nodeCountText"
                    anchors.left: sheetTitle.right
                    anchors.leftMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.home.nodeCount + " " + qsTrId("nodes")
                    font.pixelSize: 13
                    color: Theme.textMuted
                }
                NodeSheetHandle {
                    objectName: "nodeSheetHandle"
                    anchors.left: nodeCountText.right
                    anchors.leftMargin: 8
                    anchors.right: sheetActions.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    height: 36
                    light: Theme.isLightTheme
                    progress: page.sheetProgress
                    onTapped: page.animateSheet(page.home.tapTarget(page.sheetSize), 300)
                    onDragged: (deltaY) => {
                        sheetAnimation.stop()
                        nodeList.cancelFlick()
                        page.sheetSize = page.home.dragTo(page.sheetSize, deltaY, page.windowHeight)
                    }
                    onDragFinished: page.animateSheet(page.home.dragEndTarget(page.sheetSize), 240)
                }
                Row {
                    id: sheetActions
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    NodeAction {
                        objectName: "smartConnectButton"
                        compact: page.compact
                        icon: "bolt"; tip: qsTrId("smartConnect")
                        onTriggered: page.home.smartConnect()
                    }
                    NodeAction {
                        objectName: "refreshNodesButton"
                        compact: page.compact
                        icon: "refresh"; tip: qsTrId("refreshNodes")
                        busy: page.home.loadingNodes
                        onTriggered: page.home.refreshNodes()
                    }
                    NodeAction {
                        objectName: "testLatencyButton"
                        compact: page.compact
                        icon: "speed"; tip: qsTrId("testLatency")
                        busy: page.home.testingLatency
                        onTriggered: page.home.testLatency()
                    }
                }
            }

            GlassTextField {
                id: searchField
                objectName: "nodeSearchField"
                anchors.top: sheetHeader.bottom
                anchors.topMargin: sheetContent.spacing
                anchors.left: parent.left
                anchors.right: parent.right
                height: implicitHeight
                implicitHeight: page.compact ? 40 : 44
                label: qsTrId("searchNodes")
                leadingIcon: "search"
                text: page.home.searchText
                onTextChanged: page.home.searchText = text
                background: Rectangle {
                    radius: 12
                    color: Theme.isLightTheme ? "#F3F4F6" : "#0F1014"
                    Icon {
                        name: "search"
                        size: 20
                        color: Theme.textSecondary
                        anchors.verticalCenter: parent.verticalCenter
                        x: searchField.LayoutMirroring.enabled ? parent.width - width - 14 : 14
                    }
                }
            }

            Item {
                anchors.top: searchField.bottom
                anchors.topMargin: sheetContent.spacing
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom

                Spinner {
                    anchors.centerIn: parent
                    visible: page.home.loadingNodes && page.home.nodeCount === 0
                    size: 32
                }
                Column {
                    anchors.centerIn: parent
                    visible: !(page.home.loadingNodes && page.home.nodeCount === 0) && nodeList.count === 0
                    spacing: 8
                    Icon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        visible: page.home.nodeCount === 0
                        name: "cloud_off"; size: 48; color: Theme.textMuted
                    }
                    Text {
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        textFormat: Text.PlainText
                        anchors.horizontalCenter: parent.horizontalCenter
                        objectName: "nodeListEmptyText"
                        text: page.home.subscriptionUnreadable ? qsTrId("subscriptionUnreadable")
                                                               : qsTrId("noServersAvailable")
                        color: Theme.textMuted
                        font.pixelSize: 14
                    }
                    // Why the list is empty after a failed load, and a retry now (one also comes on its own).
                    Text {
                        objectName: "nodeListEmptyReason"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        textFormat: Text.PlainText
                        anchors.horizontalCenter: parent.horizontalCenter
                        visible: page.home.nodeCount === 0 && page.home.nodeListEmptyReason !== ""
                        width: Math.min(implicitWidth, page.width - 48)
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        text: page.home.nodeListEmptyReason
                        color: Theme.textMuted
                        font.pixelSize: 12
                    }
                    GlassButton {
                        objectName: "nodeListRetry"
                        anchors.horizontalCenter: parent.horizontalCenter
                        visible: page.home.nodeCount === 0 && page.home.nodeListEmptyReason !== ""
                        primary: false
                        text: qsTrId("retry")
                        tapEnabled: !page.home.loadingNodes
                        onTapped: page.home.refreshNodes()
                    }
                }
                ListView {
                    id: nodeList
                    objectName: "nodeList"
                    anchors.fill: parent
                    clip: true
                    model: page.home.nodes
                    // Pulled down at its top the rows stay put: the open sheet follows the finger instead
                    // (listPull below).
                    boundsBehavior: Flickable.StopAtBounds
                    reuseItems: true
                    cacheBuffer: 200
                    onContentYChanged: scrollSettle.restart()
                    delegate: ServerNodeTile {
                        width: nodeList.width
                        compact: page.compact
                        nodeTag: model.tag
                        nodeName: model.name
                        shownName: model.shownName
                        wholeName: model.wholeName
                        protocol: model.protocol
                        hasLatency: model.hasLatency
                        latency: model.latency
                        latencyColor: model.latencyColor
                        signalBars: model.signalBars
                        reachable: model.reachable
                        favorite: model.favorite
                        selected: model.selected
                        active: model.active
                        rateText: model.rateText
                        unusable: model.unusable
                        onSelect: (tag) => page.home.selectNode(tag)
                        onToggleFavorite: (name) => page.home.toggleFavorite(name)
                    }
                }
                // While the sheet is not fully open a drag on the list moves the sheet, not the rows;
                // taps still reach the rows beneath.
                Item {
                    anchors.fill: nodeList
                    // The open sheet pulled down by its list once the list is at its top: the sheet
                    // follows the finger in window coordinates (the list moves with the sheet, so its
                    // own drag distance would shrink as the sheet goes down), and let go it settles
                    // open or collapsed as after a drag on the handle.
                    PointHandler {
                        id: listPull
                        objectName: "nodeListPull"
                        target: null
                        acceptedButtons: Qt.LeftButton
                        property bool pulling: false
                        property real fromY: 0
                        property real lastY: 0
                        readonly property real pointerY: point.scenePosition.y
                        onActiveChanged: {
                            if (active) {
                                pulling = false
                                lastY = point.scenePressPosition.y
                            } else if (pulling) {
                                pulling = false
                                page.animateSheet(page.home.dragEndTarget(page.sheetSize), 240)
                            }
                        }
                        onPointerYChanged: {
                            if (!active)
                                return
                            if (!pulling && pointerY > lastY && nodeList.atYBeginning && !sheetDrag.active
                                    && page.sheetSize >= page.home.openSize - 0.0005
                                    && pointerY - point.scenePressPosition.y >= Qt.styleHints.startDragDistance) {
                                pulling = true
                                fromY = pointerY
                                sheetAnimation.stop()
                            }
                            lastY = pointerY
                            if (pulling)
                                page.sheetSize = page.home.dragTo(page.home.openSize, pointerY - fromY, page.windowHeight)
                        }
                    }
                    DragHandler {
                        id: sheetDrag
                        target: null
                        xAxis.enabled: false
                        enabled: page.sheetSize < page.home.openSize - 0.0005
                        property real startSize: 0
                        onActiveChanged: {
                            if (active) {
                                sheetAnimation.stop()
                                nodeList.cancelFlick()
                                startSize = page.sheetSize
                            } else {
                                page.animateSheet(page.home.dragEndTarget(page.sheetSize), 240)
                            }
                        }
                        onTranslationChanged: if (active)
                            page.sheetSize = page.home.dragTo(startSize, translation.y, page.windowHeight)
                    }
                }
            }
        }
    }

    // The chip is the control itself, so the two modes are siblings: one group of choices.
    component RouteChip: TapArea {
        id: chip
        property string text: ""
        property string icon: ""
        property bool selected: false
        property bool compact: false
        property bool connected: false
        property color accent: "#10B981"
        property Item other: null  // the other mode of the pair, which the arrow keys move to
        // The focus first, then the choice: a surface still holding the focus could not stop being a Tab stop.
        function moveToOther() {
            if (!other)
                return
            other.forceActiveFocus(Qt.TabFocusReason)
            other.tapped()
        }
        radius: height / 2
        label: chip.text
        tabStop: chip.selected
        Keys.onRightPressed: event => { chip.moveToOther(); event.accepted = true }
        Keys.onLeftPressed: event => { chip.moveToOther(); event.accepted = true }
        Keys.onDownPressed: event => { chip.moveToOther(); event.accepted = true }
        Keys.onUpPressed: event => { chip.moveToOther(); event.accepted = true }
        // The state on the node a reader lands on: which mode is on.
        Accessible.role: Accessible.RadioButton
        Accessible.checkable: true
        Accessible.checked: chip.selected
        implicitWidth: chipRow.implicitWidth + (compact ? 24 : 32)
        implicitHeight: compact ? 34 : 38
        readonly property color startColor: connected ? accent
            : (Theme.primaryGradient.length ? Theme.primaryGradient[0] : Theme.primary)
        readonly property color endColor: connected ? Qt.tint(accent, Qt.rgba(1, 1, 1, 0.15))
            : (Theme.primaryGradient.length ? Theme.primaryGradient[Theme.primaryGradient.length - 1] : Theme.primary)
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            color: chip.selected ? "transparent" : (Theme.isLightTheme ? "#F3F4F6" : "transparent")
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        // The selected fill: a pill with a diagonal gradient, top left to bottom right.
        GradientPill {
            anchors.fill: parent
            opacity: chip.selected ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
            startColor: chip.startColor
            endColor: chip.endColor
        }
        Row {
            id: chipRow
            anchors.centerIn: parent
            spacing: 6
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                name: chip.icon; size: 16
                color: chip.selected ? "#ffffff" : Theme.textMuted
            }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: chip.text
                font.pixelSize: chip.compact ? 13 : 14
                font.weight: chip.selected ? Font.DemiBold : Font.Normal
                color: chip.selected ? "#ffffff" : Theme.textMuted
            }
        }
    }

    component NodeAction: Item {
        id: action
        property string icon: ""
        property string tip: ""
        property bool busy: false
        property bool compact: false
        signal triggered()
        implicitWidth: compact ? 34 : 38
        implicitHeight: implicitWidth
        Rectangle {
            anchors.fill: parent
            radius: 10
            color: Theme.isLightTheme ? Qt.rgba(1, 1, 1, 0.6) : Qt.rgba(1, 1, 1, 0.06)
            border.width: 1
            border.color: Theme.overlayColor
        }
        Spinner { anchors.centerIn: parent; visible: action.busy; size: 18 }
        TapArea {
            id: actionTap
            anchors.fill: parent
            visible: !action.busy
            radius: 10
            inkEffects: true
            label: action.tip
            onTapped: action.triggered()
            Icon { anchors.centerIn: parent; name: action.icon; size: 20; color: Theme.text }
        }
        HoverHandler { id: hover }
        Loader {
            active: hover.hovered && action.tip.length > 0
            source: "qrc:/Vabrix/Kit/HoverTip.qml"
            onLoaded: {
                item.parent = action
                item.text = Qt.binding(() => action.tip)
            }
        }
    }
}
