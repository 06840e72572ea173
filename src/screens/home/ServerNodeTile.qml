import QtQuick
import Vabrix.Kit

// One node of the sheet's list: favourite star, reachability dot, name with protocol and live traffic,
// latency pill with signal bars, and a check mark on the node that carries the connection. Every value
// comes from the node model; a tap on the card (outside the star) selects and connects the node. The name is
// shown as the model gives it for a tile (safe to show, cut to a tile's length); a cut name shows whole in the
// tool tip while the pointer rests on the card.
Item {
    id: root
    objectName: "nodeTile"
    property string nodeTag: ""
    property string nodeName: ""
    property string shownName: ""
    property string wholeName: ""
    property string protocol: ""
    property bool hasLatency: false
    property int latency: 0
    property color latencyColor: Theme.successForeground
    property int signalBars: 0
    property bool reachable: true
    property bool favorite: false
    property bool selected: false
    property bool active: false
    property string rateText: ""
    property bool compact: false
    // A node this client cannot connect (its tap says why): shown, marked, never offered as usable.
    property bool unusable: false
    readonly property string latencyText: !hasLatency ? "" : (latency < 0 ? qsTrId("timeout") : latency + "ms")
    readonly property color pillColor: latency < 0 ? Theme.error : latencyColor
    // What a screen reader says on the tile: every figure it shows, and whether it carries the connection.
    readonly property string spokenName: [root.shownName, root.protocol.toUpperCase(),
                                          root.unusable ? qsTrId("nodeUnusable") : "", root.latencyText, root.rateText,
                                          root.active ? qsTrId("connected") : ""].filter(s => s.length > 0).join(", ")
    signal select(string tag)
    signal toggleFavorite(string name)
    // The tile's own action, as a screen reader's press runs it.
    function tap() { root.select(root.nodeTag) }

    implicitHeight: compact ? 60 : 68

    Rectangle {
        id: card
        anchors.fill: parent
        anchors.topMargin: root.compact ? 3 : 4
        anchors.bottomMargin: root.compact ? 3 : 4
        radius: root.compact ? 12 : 16
        color: Theme.isLightTheme ? Qt.rgba(1, 1, 1, 0.55) : Qt.rgba(1, 1, 1, 0.05)
        border.width: root.active ? 1.5 : 1
        border.color: root.active ? Theme.colorWithOpacity(Theme.successForeground, 0.5) : Theme.overlayColor
    }
    TapArea {
        id: cardTap
        anchors.fill: card
        radius: card.radius
        inkEffects: true
        label: root.spokenName
        onTapped: root.select(root.nodeTag)
        Accessible.selectable: true
        Accessible.selected: root.selected || root.active
    }

    // Star, dot, name and protocol, latency pill, check mark: one row across the card, each part centred on
    // its middle. Anchored rather than laid out: a layout a row costs objects in every tile the list builds.
    readonly property real gap: root.compact ? 6 : 8

    TapArea {
        id: star
        objectName: "nodeFavoriteStar"
        anchors.left: card.left
        anchors.leftMargin: 2
        anchors.verticalCenter: card.verticalCenter
        width: 48
        height: 48
        minimumSize: 48
        radius: 24
        inkEffects: true
        label: root.favorite ? "Remove from favorites" : "Add to favorites"
        onTapped: root.toggleFavorite(root.nodeName)
        Icon {
            anchors.centerIn: parent
            name: root.favorite ? "star" : "star_border"
            size: 20
            color: root.favorite ? "#EAB308" : Theme.textMuted
        }
    }

    Rectangle {
        id: dot
        anchors.left: star.right
        anchors.leftMargin: root.gap
        anchors.verticalCenter: card.verticalCenter
        width: 8
        height: 8
        radius: 4
        color: root.unusable ? Theme.textMuted : root.reachable ? Theme.successForeground : Theme.error
        // A soft halo instead of a blur: a list of thousands of rows cannot afford a layer per dot.
        // Beneath the dot, as a child drawn below its parent: every item a tile saves is saved for
        // each row the list builds.
        Rectangle {
            z: -1
            visible: root.reachable && !root.unusable
            anchors.centerIn: parent
            width: 14; height: 14; radius: 7
            color: Theme.colorWithOpacity(Theme.successForeground, 0.5)
        }
    }

    Column {
        anchors.left: dot.right
        anchors.leftMargin: root.gap
        anchors.right: latencyPill.visible ? latencyPill.left : check.left
        anchors.rightMargin: root.gap
        anchors.verticalCenter: card.verticalCenter
        spacing: 2
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            width: parent.width
            objectName: "nodeTileName"
            text: root.shownName
            elide: Text.ElideRight
            font.pixelSize: root.compact ? 14 : 15
            font.weight: Font.Medium
            color: Theme.text
            horizontalAlignment: Text.AlignLeft
        }
        Item {
            width: parent.width
            height: Math.max(protocolText.implicitHeight, rateBadge.visible ? rateBadge.implicitHeight : 0)
            Text {
                id: protocolText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                objectName: "nodeTileProtocol"
                text: root.unusable ? root.protocol.toUpperCase() + " · " + qsTrId("nodeUnusable")
                                    : root.protocol.toUpperCase()
                font.pixelSize: 11
                color: root.unusable ? Theme.error : Theme.textMuted
            }
            Text {
                id: rateBadge
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                objectName: "nodeRateBadge"
                anchors.left: protocolText.right
                anchors.leftMargin: 8
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: root.rateText.length > 0
                text: root.rateText
                elide: Text.ElideRight
                font.pixelSize: 11
                color: Theme.successForeground
                horizontalAlignment: Text.AlignLeft
            }
        }
    }

    Rectangle {
        id: latencyPill
        visible: root.hasLatency
        anchors.right: check.left
        anchors.rightMargin: root.gap
        anchors.verticalCenter: card.verticalCenter
        height: 24
        width: pill.implicitWidth + 16
        radius: 12
        color: Theme.colorWithOpacity(root.pillColor, 0.15)
        Row {
            id: pill
            anchors.centerIn: parent
            spacing: 5
            SignalBars {
                anchors.verticalCenter: parent.verticalCenter
                lit: root.signalBars
                color: root.pillColor
            }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: root.latencyText
                font.pixelSize: 11
                font.weight: Font.DemiBold
                color: root.pillColor
            }
        }
    }

    // The check mark on its disc for the node that carries the connection, a chevron on the others.
    Rectangle {
        id: check
        anchors.right: card.right
        anchors.rightMargin: root.compact ? 10 : 14
        anchors.verticalCenter: card.verticalCenter
        width: 22
        height: 22
        radius: 11
        color: root.active ? Theme.successForeground : "transparent"
        Icon {
            anchors.centerIn: parent
            name: root.active ? "check" : (root.LayoutMirroring.enabled ? "chevron_left" : "chevron_right")
            size: root.active ? 16 : 20
            color: root.active ? "#000000" : Theme.textMuted
        }
    }

    Loader {
        active: root.wholeName.length > 0 && cardTap.hovered
        source: "qrc:/Vabrix/Kit/HoverTip.qml"
        onLoaded: {
            item.parent = card
            item.text = Qt.binding(() => root.wholeName)
        }
    }
}
