import QtQuick
import Vabrix.Kit
import Vabrix.Account

// The sign-in screen: sign in, register, reset the password, or sign in by scanning a QR code with a
// signed-in phone. All state lives in the controller; this file only lays it out, with positioners and
// anchors: the layouts module is a plugin and a library more on the way to the first screen.
Item {
    id: root
    objectName: "authScreen"
    property var gate: null
    property alias controller: ctl

    AuthScreenController {
        id: ctl
        onAuthenticated: if (root.gate) root.gate.notifyLoginSucceeded()
        onDetailsCopied: ToastCenter.showSuccessToast(qsTrId("copiedToClipboard"))
    }
    // The gate's answer ends the hand-over: busy lasts until the view has switched.
    Connections {
        target: root.gate
        function onSignInEnded(shown) { ctl.handOverEnded(shown) }
    }

    // Ambient background: two slowly breathing, turning glows and twenty rising particles. The glows'
    // pictures are made once by the kit, at a quarter of the texels (a tenth of a colour's strength shows no
    // detail finer than that); breathing and turning are only their scale and rotation. Both run only while
    // the screen is in the active window. Each step of the glows repaints most of the window, and a 20 s
    // turn moves their soft edge a few pixels a step at ten steps a second; a particle repaints only its
    // own few pixels and climbs some 50 pixels a second, so it steps thirty times.
    Item {
        id: ambient
        anchors.fill: parent
        clip: true
        Accessible.ignored: true
        readonly property alias a: glowClock.phase
        readonly property alias t: particleClock.phase
        MotionClock { id: glowClock; objectName: "authGlowClock"; period: 20000; rate: 10 }
        MotionClock { id: particleClock; objectName: "authParticleClock"; period: 5000; rate: 30 }
        GradientDisc {
            width: 500; height: 500
            x: -200 - width / 2 + 100; y: -200 - height / 2 + 100
            scale: 1 + 0.2 * Math.sin(2 * Math.PI * parent.a)
            rotation: 360 * ambient.a
            startColor: Theme.colorWithOpacity(Theme.primary, 0.1)
            endColor: "transparent"
            textureScale: 0.25
        }
        GradientDisc {
            width: 500; height: 500
            x: parent.width - 50; y: parent.height - 50
            scale: 1.2 - 0.2 * Math.sin(2 * Math.PI * parent.a)
            rotation: 360 * (1 - ambient.a)
            startColor: Theme.colorWithOpacity(Theme.secondary, 0.08)
            endColor: "transparent"
            textureScale: 0.25
        }
        Repeater {
            model: ctl.particles
            delegate: Rectangle {
                required property var modelData
                readonly property real p: ((5 * ambient.t + modelData.phase) % modelData.period) / modelData.period
                width: 4; height: 4; radius: 2
                color: Theme.colorWithOpacity(Theme.primary, 0.5)
                x: modelData.x * ambient.width
                y: (modelData.baseY - 0.3 * p) * ambient.height
                opacity: p < 0.5 ? 0.3 * (2 * p) : 0.3 * (2 - 2 * p)
            }
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        anchors.topMargin: 38
        contentWidth: width
        contentHeight: column.implicitHeight + 64
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        // The title, the transport notice 16 below it when there is one, and the card 32 below those.
        Item {
            id: column
            width: Math.min(scroller.width - 48, 560)
            x: (scroller.width - width) / 2
            y: Math.max(24, (scroller.height - implicitHeight) / 2)
            implicitHeight: card.y + card.height

            Text {
                id: brandTitle
                textFormat: Text.PlainText
                objectName: "brandTitle"
                // Whole pixels, as a layout places its items: a text at half a pixel is drawn softer.
                width: Math.round(Math.min(implicitWidth, parent.width))
                x: Math.round((parent.width - width) / 2)
                text: ctl.brandTitle
                font.pixelSize: 28; font.weight: Font.Bold
                color: Theme.text
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            // The secure transport could not start: sign-in still works over the standard client.
            Rectangle {
                id: transportNotice
                objectName: "transportNotice"
                visible: root.gate !== null && root.gate.transportNotice.length > 0
                y: brandTitle.height + 16
                width: parent.width
                height: noticeText.implicitHeight + 20
                radius: 12
                color: Theme.warningBackground
                border.width: 1; border.color: Theme.warningBorder
                Icon {
                    id: noticeIcon
                    anchors.left: parent.left; anchors.leftMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    name: "warning"; size: 18; color: Theme.warningForeground
                }
                Text {
                    id: noticeText
                    anchors.left: noticeIcon.right; anchors.leftMargin: 8
                    anchors.right: parent.right; anchors.rightMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    text: root.gate ? root.gate.transportNotice : ""
                    font.pixelSize: 13
                    color: Theme.warningForeground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            GlassCard {
                id: card
                objectName: "authCard"
                y: (transportNotice.visible ? transportNotice.y + transportNotice.height : brandTitle.height) + 32
                width: parent.width
                height: (ctl.qrVisible ? qrPanel.implicitHeight : form.implicitHeight) + 2 * padding
                padding: 28
                radius: 24
                fillColor: Theme.isLightTheme ? "#B3FFFFFF" : "#1AFFFFFF"

                Column {
                    id: form
                    visible: !ctl.qrVisible
                    width: parent.width
                    spacing: 14

                    // Mode tabs, sharing the width
                    Row {
                        id: modeTabs
                        width: parent.width
                        spacing: 8
                        visible: ctl.mode !== AuthScreenController.Reset || true
                        Repeater {
                            id: modeTabRepeater
                            model: ctl.registerEnabled ? [AuthScreenController.Login, AuthScreenController.Register]
                                                       : [AuthScreenController.Login]
                            delegate: TapArea {
                                required property int modelData
                                readonly property bool selected: ctl.mode === modelData
                                objectName: modelData === AuthScreenController.Login ? "loginTab" : "registerTab"
                                width: (modeTabs.width - modeTabs.spacing * (modeTabRepeater.count - 1)) / modeTabRepeater.count
                                implicitHeight: 40
                                radius: 12
                                label: modelData === AuthScreenController.Login ? qsTrId("login") : qsTrId("register")
                                onTapped: ctl.switchMode(modelData)
                                Accessible.checkable: true
                                Accessible.checked: selected
                                Rectangle {
                                    anchors.fill: parent
                                    radius: 12
                                    color: parent.selected ? Theme.colorWithOpacity(Theme.primary, 0.14) : "transparent"
                                    border.width: parent.selected ? 1 : 0
                                    border.color: Theme.colorWithOpacity(Theme.primary, 0.4)
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    anchors.centerIn: parent
                                    text: parent.label
                                    font.pixelSize: 15
                                    font.weight: parent.selected ? Font.Bold : Font.Medium
                                    color: parent.selected ? Theme.primary : Theme.textSecondary
                                }
                            }
                        }
                    }

                    Text {
                        textFormat: Text.PlainText
                        visible: ctl.mode === AuthScreenController.Reset
                        anchors.left: parent.left
                        width: Math.round(Math.min(implicitWidth, parent.width))
                        text: ctl.modeTitle
                        font.pixelSize: 18; font.weight: Font.Bold
                        color: Theme.text
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }

                    GlassTextField {
                        id: emailField
                        objectName: "emailField"
                        width: parent.width
                        label: qsTrId("email")
                        leadingIcon: "email"
                        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                        text: ctl.email
                        onTextEdited: ctl.email = text
                        onAccepted: ctl.submit()
                    }

                    GlassTextField {
                        objectName: "inviteField"
                        visible: ctl.showsInviteField
                        width: parent.width
                        label: qsTrId("inviteCode") + " (" + qsTrId("optional") + ")"
                        leadingIcon: "card_giftcard"
                        text: ctl.inviteCode
                        onTextEdited: ctl.inviteCode = text
                    }

                    GlassTextField {
                        objectName: "emailCodeField"
                        visible: ctl.showsEmailCodeField
                        width: parent.width
                        label: qsTrId("verificationCode")
                        leadingIcon: "pin"
                        text: ctl.emailCode
                        onTextEdited: ctl.emailCode = text
                        trailing: GlassButton {
                            objectName: "sendCodeButton"
                            height: 40
                            width: Math.max(96, implicitWidth - 16)
                            primary: false
                            text: ctl.sendCodeLabel
                            tapEnabled: ctl.sendCodeEnabled
                            onTapped: ctl.sendEmailCode()
                        }
                    }

                    Rectangle {
                        visible: ctl.showsRecaptchaNotice
                        width: parent.width
                        height: recaptchaText.implicitHeight + 20
                        radius: 12
                        color: Theme.infoBackground
                        border.width: 1; border.color: Theme.infoBorder
                        Text {
                            id: recaptchaText
                            textFormat: Text.PlainText
                            anchors.fill: parent; anchors.margins: 10
                            wrapMode: Text.Wrap
                            text: qsTrId("recaptchaNotice")
                            font.pixelSize: 13
                            color: Theme.infoForeground
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }

                    GlassTextField {
                        id: passwordField
                        objectName: "passwordField"
                        visible: ctl.showsPasswordField
                        width: parent.width
                        readonly property bool reset: ctl.mode === AuthScreenController.Reset
                        label: reset ? qsTrId("newPassword") : qsTrId("password")
                        leadingIcon: "lock"
                        echoMode: ctl.passwordVisible ? TextInput.Normal : TextInput.Password
                        passwordCharacter: "•"
                        text: reset ? ctl.newPassword : ctl.password
                        onTextEdited: reset ? (ctl.newPassword = text) : (ctl.password = text)
                        onAccepted: ctl.submit()
                        trailing: TapArea {
                            objectName: "passwordEye"
                            width: 40; height: 40
                            radius: 20
                            inkEffects: true
                            label: ctl.passwordVisible ? qsTrId("hidePasswordName") : qsTrId("showPasswordName")
                            onTapped: ctl.passwordVisible = !ctl.passwordVisible
                            Icon { anchors.centerIn: parent; size: 20; color: Theme.textSecondary
                                   name: ctl.passwordVisible ? "visibility_off" : "visibility" }
                        }
                    }

                    // "Remember account" at the start, "Forgot password" at the end.
                    Item {
                        visible: ctl.mode === AuthScreenController.Login
                        width: parent.width
                        implicitHeight: Math.max(remember.implicitHeight, forgotPassword.visible ? forgotPassword.implicitHeight : 0)
                        CheckRow {
                            id: remember
                            objectName: "rememberMe"
                            anchors.left: parent.left
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.round(implicitWidth)
                            checked: ctl.rememberMe
                            // Every way the box changes (pointer, Space, a screen reader's toggle, which
                            // emits no toggled() of its own) reaches the controller.
                            onCheckedChanged: if (checked !== ctl.rememberMe) ctl.rememberMe = checked
                            text: qsTrId("rememberAccount")
                        }
                        TapArea {
                            id: forgotPassword
                            objectName: "forgotPassword"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.round(implicitWidth)
                            visible: ctl.showsForgotPassword
                            implicitWidth: forgotText.implicitWidth + 8
                            implicitHeight: 32
                            label: qsTrId("forgotPassword")
                            onTapped: ctl.switchMode(AuthScreenController.Reset)
                            Text { id: forgotText; textFormat: Text.PlainText; anchors.centerIn: parent; text: parent.label
                                   font.pixelSize: 14; color: Theme.primary }
                        }
                    }

                    Text {
                        textFormat: Text.PlainText
                        objectName: "statusText"
                        visible: ctl.statusText.length > 0
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: ctl.statusText
                        font.pixelSize: 14
                        color: Theme.error
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    TapArea {
                        objectName: "statusDetailsButton"
                        visible: ctl.statusText.length > 0 && ctl.hasStatusDetails
                        x: Math.round((parent.width - width) / 2)
                        implicitWidth: Math.round(detailsRow.implicitWidth + 16)
                        implicitHeight: 30
                        // It copies the details rather than showing them: the name says so.
                        label: qsTrId("viewMore") + " (" + qsTrId("copyDiagnostics") + ")"
                        inkEffects: true
                        onTapped: ctl.copyErrorDetails()
                        Row {
                            id: detailsRow
                            anchors.centerIn: parent
                            spacing: 6
                            Icon { anchors.verticalCenter: parent.verticalCenter; name: "content_copy"; size: 14; color: Theme.textSecondary }
                            Text { anchors.verticalCenter: parent.verticalCenter; textFormat: Text.PlainText; text: qsTrId("viewMore")
                                   font.pixelSize: 13; color: Theme.textSecondary }
                        }
                    }

                    // The main button sits 4 further down than the spacing.
                    Item {
                        width: parent.width
                        height: submitButton.height + 4
                        GlassButton {
                            id: submitButton
                            objectName: "submitButton"
                            y: 4
                            width: parent.width
                            text: ctl.modeTitle
                            busy: ctl.busy
                            tapEnabled: !ctl.busy
                            onTapped: ctl.submit()
                        }
                    }

                    GlassButton {
                        objectName: "qrLoginButton"
                        visible: ctl.mode === AuthScreenController.Login
                        width: parent.width
                        primary: false
                        text: qsTrId("logInViaPhoneQrScan")
                        tapEnabled: !ctl.busy
                        onTapped: ctl.openQrPanel()
                    }

                    TapArea {
                        objectName: "backToLogin"
                        visible: ctl.mode === AuthScreenController.Reset
                        x: Math.round((parent.width - width) / 2)
                        implicitWidth: Math.round(backText.implicitWidth + 16)
                        implicitHeight: 32
                        label: qsTrId("backToLogin")
                        onTapped: ctl.switchMode(AuthScreenController.Login)
                        Text { id: backText; textFormat: Text.PlainText; anchors.centerIn: parent; text: parent.label
                               font.pixelSize: 14; color: Theme.primary }
                    }
                }

                QrLoginPanel {
                    id: qrPanel
                    visible: ctl.qrVisible
                    width: parent.width
                    controller: ctl
                }
            }
        }
    }
    // The scroller's handle: shown while the content moves or the pointer is on it, and draggable.
    Rectangle {
        id: scrollHandle
        readonly property real ratio: scroller.visibleArea.heightRatio
        visible: ratio < 1
        anchors.right: scroller.right
        anchors.rightMargin: 2
        y: scroller.y + scroller.visibleArea.yPosition * scroller.height
        width: 6
        height: ratio * scroller.height
        radius: 3
        color: Theme.textSecondary
        opacity: scroller.moving || handleArea.pressed || handleArea.containsMouse ? 0.75 : 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
        Accessible.ignored: true
        MouseArea {
            id: handleArea
            anchors.fill: parent
            anchors.margins: -2
            hoverEnabled: true
            property real startY: 0
            property real startContentY: 0
            onPressed: function(mouse) { startY = mapToItem(root, 0, mouse.y).y; startContentY = scroller.contentY }
            onPositionChanged: function(mouse) {
                if (!pressed || scrollHandle.ratio >= 1)
                    return
                const moved = mapToItem(root, 0, mouse.y).y - startY
                const range = scroller.contentHeight - scroller.height
                scroller.contentY = Math.max(0, Math.min(range, startContentY + moved / scrollHandle.ratio))
            }
        }
    }

}
