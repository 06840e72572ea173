import QtQuick
import Vabrix.Kit

// The large round connect button: glow, turning gradient ring with a pulse while connecting, inner disc,
// power icon and the progress ring of a running connect or disconnect. The tap always reaches the shell,
// whose toggle ignores it while busy.
Item {
    id: root
    property bool isConnected: false
    property bool isConnecting: false
    property bool isDisconnecting: false
    property real buttonScale: 1.0
    property string label: isConnected ? "Disconnect VPN" : (isConnecting ? "Connecting" : "Connect VPN")
    signal tapped()
    // The button's own action, as a screen reader's press runs it.
    function tap() { root.tapped() }

    readonly property real d: 160 * buttonScale
    readonly property color primary: Theme.primary
    readonly property color success: Theme.successForeground
    // Where the ring's turn and the pulse stand; both keep their place when connecting ends.
    property real ringValue: 0
    property real pulseValue: 0
    property bool everConnecting: false
    onIsConnectingChanged: if (isConnecting) everConnecting = true
    Component.onCompleted: if (isConnecting) everConnecting = true

    width: d
    height: d
    implicitWidth: d
    implicitHeight: d
    Behavior on width { NumberAnimation { duration: 300 } }
    Behavior on height { NumberAnimation { duration: 300 } }

    NumberAnimation on ringValue {
        from: 0; to: 1; duration: 20000; loops: Animation.Infinite
        running: root.everConnecting; paused: running && !root.isConnecting
    }
    SequentialAnimation on pulseValue {
        loops: Animation.Infinite
        running: root.everConnecting; paused: running && !root.isConnecting
        NumberAnimation { from: 0; to: 1; duration: 1500 }
        NumberAnimation { from: 1; to: 0; duration: 1500 }
    }

    RoundedGlow {
        anchors.centerIn: parent
        width: root.width; height: root.height
        cornerRadius: width / 2 + glowRadius
        glowRadius: (root.isConnected ? 100 : 80) / 4
        spread: root.isConnected ? 0.3 : 0.2
        color: root.isConnected ? Theme.colorWithOpacity(root.success, Theme.isLightTheme ? 0.25 : 0.3)
                                : Theme.colorWithOpacity(root.primary, Theme.isLightTheme ? 0.15 : 0.2)
    }

    // One picture a state, turned as a whole: a conical gradient drawn again on every frame costs an arc
    // tangent per pixel of the software renderer.
    ConicRing {
        id: ring
        objectName: "connectButtonRing"
        anchors.fill: parent
        scale: root.isConnecting ? 1 + 0.03 * Math.sin(root.pulseValue * Math.PI) : 1
        rotation: root.ringValue * 360
        colors: root.isConnected ? [root.success, Theme.secondary, "#14B8A6", root.success]
                                 : [root.primary, Theme.tertiary, "#F472B6", root.primary]
    }

    Rectangle {
        objectName: "connectButtonDisc"
        anchors.centerIn: parent
        width: root.d - 16 * root.buttonScale
        height: width
        radius: width / 2
        color: Theme.isLightTheme ? "#D4B4FF" : "#1E1832"
    }

    Icon {
        anchors.centerIn: parent
        name: "power_settings_new"
        size: root.d * 0.4
        color: root.isConnected ? root.success
             : root.isConnecting ? root.primary
             : root.isDisconnecting ? Theme.error
             : (Theme.isLightTheme ? "#9CA3AF" : Theme.colorWithOpacity(Theme.textMuted, 0.7))
    }

    Item {
        id: progressRing
        objectName: "connectProgressRing"
        anchors.centerIn: parent
        visible: root.isConnecting || root.isDisconnecting
        width: root.d - 8
        height: width
        readonly property color tint: root.isDisconnecting ? Theme.colorWithOpacity(Theme.error, 0.7)
                                                           : Theme.colorWithOpacity(root.primary, 0.7)
        // A pale halo under the arc: the ring's own gradient is of the same hue as the arc.
        ArcStroke {
            anchors.fill: parent
            strokeWidth: 5
            inset: 1.25
            color: Theme.isLightTheme ? "#B3FFFFFF" : "#99000000"
            startAngle: -90; sweepAngle: 250
        }
        ArcStroke {
            anchors.fill: parent
            strokeWidth: 2.5
            inset: 1.25
            color: progressRing.tint
            startAngle: -90; sweepAngle: 250
        }
        RotationAnimator on rotation {
            from: 0; to: 360; duration: 1200; loops: Animation.Infinite
            running: progressRing.visible
        }
    }

    TapArea {
        anchors.fill: parent
        radius: width / 2
        // The button's stop in the Tab chain; the reader's node is the button itself.
        activeFocusOnTab: true
        onTapped: root.tapped()
    }
    Accessible.role: Accessible.Button
    Accessible.name: root.label
    Accessible.onPressAction: root.tapped()
}
