import QtQuick
import Vabrix.Kit
import Vabrix.Shell

// The root window: frameless, transparent until the gate releases the first frame, then the gate's
// view (splash, sign-in or signed-in) over the theme's background, with the toast host on top.
// A plain window, not the controls' application window: nothing on the way to the first frame needs
// the controls (the views that do bring them in when they load; their font is the application's, and
// their popups open in this window's overlay).
Window {
    id: window
    objectName: "rootWindow"
    property GateModel gate: null
    // The authentication gate: its confirmation question (a quick-login link from outside) is asked here.
    property var authGate: null
    // The signed-in shell's state object (RootShellNewState), set by the application for each session.
    property var shell: null
    // Read from the Application singleton, whose type the QML compiler knows, so the comparison is compiled.
    readonly property bool rtl: Application.layoutDirection === Qt.RightToLeft
    // On the window itself, so the dialogs in the window's overlay mirror too (they are not children of the
    // content below).
    LayoutMirroring.enabled: window.rtl
    LayoutMirroring.childrenInherit: true

    width: 1000
    height: 720
    minimumWidth: 800
    minimumHeight: 600
    visible: false
    // Frameless: the application sets the flags before it first shows the window (an enum expression here is
    // evaluated by the interpreter, which copies every enum of the Qt namespace on the way to the first frame).
    color: "transparent"
    title: Theme.appName

    // Tab to a control below the fold scrolls it into view, on every screen and in every dialog.
    FocusFollower { }

    Item {
        id: content
        objectName: "rootContent"
        anchors.fill: parent
        visible: window.gate !== null && window.gate.released
        LayoutMirroring.enabled: window.rtl
        LayoutMirroring.childrenInherit: true

        Rectangle {
            id: backdrop
            anchors.fill: parent
            gradient: Gradient {
                orientation: Gradient.Vertical
                GradientStop { position: 0; color: Theme.backgroundGradient[0] }
                GradientStop { position: 0.5; color: Theme.backgroundGradient[1] }
                GradientStop { position: 1; color: Theme.backgroundGradient[2] }
            }
        }

        // The splash or the sign-in screen. When the gate moves on to the signed-in view, what was shown stays
        // (no longer taking input) until that view is ready.
        Loader {
            id: view
            objectName: "gateView"
            anchors.fill: parent
            property string name: window.gate ? window.gate.view : "splash"
            // The last of the two this loader shows that the gate asked for.
            property string shown: "splash"
            onNameChanged: if (name !== "signedIn") shown = name
            Component.onCompleted: if (name !== "signedIn") shown = name
            readonly property bool handingOver: name === "signedIn"
            active: !handingOver || signedInView.status !== Loader.Ready
            enabled: !handingOver
            source: shown === "splash" ? "qrc:/Vabrix/Shell/BrandSplash.qml" : window.gate.signInUrl
            onLoaded: content.handOver(item)
        }
        // The signed-in view, made piece by piece between frames: it is the largest view, and made in one go it
        // held the interface thread for several hundred milliseconds (more on a busy machine), with input and
        // the window's answers waiting behind it.
        // It is made with the session's shell object, which the application sets right after the gate's change
        // (hence from the next turn): with it the view makes its first tab page within the same run instead of
        // in one go once it is there.
        Loader {
            id: signedInView
            objectName: "signedInView"
            anchors.fill: parent
            asynchronous: true
            // Shown once whole: made piece by piece, it would otherwise appear a piece at a time.
            visible: status === Loader.Ready
            readonly property bool wanted: view.handingOver
            function follow() {
                if (!wanted)
                    source = ""
                else if (source.toString() === "")
                    setSource(window.gate.signedInUrl, { "gate": window.gate, "shell": window.shell })
            }
            onWantedChanged: Qt.callLater(follow)
            Component.onCompleted: if (wanted) Qt.callLater(follow)
            onLoaded: content.handOver(item)
        }
        function handOver(item) {
            if (!item)
                return
            if (item.hasOwnProperty("gate"))
                item.gate = window.gate
            if (item.hasOwnProperty("shell"))
                item.shell = window.shell
        }
        Connections {
            target: window
            function onShellChanged() {
                for (const loader of [view, signedInView])
                    if (loader.item && loader.item.hasOwnProperty("shell"))
                        loader.item.shell = window.shell
            }
        }

        WindowTitleBar {
            // The signed-in shell draws its own top bar.
            visible: signedInView.status !== Loader.Ready
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            window: window
            dark: view.shown === "splash" || !Theme.isLightTheme
        }

        // Made with the gate's first question (rare: a quick-login link from outside) and kept.
        property var gateConfirm: null
        Connections {
            target: window.authGate
            function onConfirmationChanged() {
                if (window.authGate.confirmationPending) {
                    if (!content.gateConfirm) {
                        const made = Qt.createComponent("qrc:/Vabrix/Shell/GateConfirmDialog.qml")
                        content.gateConfirm = made.createObject(content, { authGate: window.authGate })
                    }
                    if (content.gateConfirm)
                        content.gateConfirm.open()
                } else if (content.gateConfirm && content.gateConfirm.opened) {
                    content.gateConfirm.close()
                }
            }
        }

        ToastHost {}
    }
}
