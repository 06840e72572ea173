import QtQuick
import QtQuick.Controls
import Vabrix.Kit
import Vabrix.Store

// The invite tab: invite figures as the backend reports them, the invite code with copy, QR and share,
// a new code on request, and how inviting works.
Item {
    id: page
    objectName: "invitePageNew"
    property var shell: null
    property InviteController controller: InviteController {}
    readonly property bool compact: Theme.isCompactWidth(width)
    readonly property real pad: compact ? 16 : 24
    readonly property bool rtl: Qt.application.layoutDirection === Qt.RightToLeft

    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    Component.onCompleted: controller.open()
    Component.onDestruction: controller.close()

    Connections {
        target: page.controller
        function onShowLinkDialog() { linkDialog.open() }
    }

    Spinner {
        objectName: "inviteSpinner"
        anchors.centerIn: parent
        visible: page.controller.loading
        running: visible
        size: 36
        color: Theme.primary
    }

    Column {
        objectName: "inviteErrorView"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        visible: !page.controller.loading && page.controller.error.length > 0
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "error"
            size: 48
            color: Theme.onErrorContainer
        }
        Item { width: 1; height: 16 }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            objectName: "inviteErrorText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 5
            elide: Text.ElideRight
            text: page.controller.error
            font.family: Theme.fontFamily
            font.pixelSize: 14
            color: Theme.textSecondary
        }
        Item { width: 1; height: 16 }
        GlassButton {
            objectName: "inviteRetryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTrId("retry")
            onTapped: page.controller.reload()
        }
    }

    Flickable {
        id: scroller
        objectName: "inviteContent"
        anchors.fill: parent
        visible: !page.controller.loading && page.controller.error.length === 0
        contentWidth: width
        contentHeight: column.height
        boundsBehavior: Flickable.DragAndOvershootBounds
        clip: true
        onDragEnded: if (contentY < -64) page.controller.reload()
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Column {
            id: column
            x: page.pad
            width: scroller.width - 2 * page.pad
            spacing: 0

            Item { width: 1; height: page.pad }
            Text {
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                width: parent.width
                text: qsTrId("invite")
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: page.compact ? 20 : 24
                font.bold: true
                color: Theme.text
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { width: 1; height: page.compact ? 16 : 20 }

            // Statistics: three tiles in a row; on a compact window two above the third.
            Item {
                id: stats
                width: parent.width
                readonly property real gap: page.compact ? 8 : 12
                height: page.compact ? countTile.height + gap + pendingTile.height : Math.max(countTile.height, earnTile.height, pendingTile.height)

                InviteStatTile {
                    id: countTile
                    objectName: "inviteCountTile"
                    x: page.rtl ? stats.width - width : 0
                    width: page.compact ? (stats.width - stats.gap) / 2 : (stats.width - 2 * stats.gap) / 3
                    height: Math.max(implicitHeight, earnTile.implicitHeight, page.compact ? 0 : pendingTile.implicitHeight)
                    compact: page.compact
                    icon: "group"
                    tint: Theme.secondary
                    valueColor: Theme.text
                    label: qsTrId("inviteCount")
                    value: String(page.controller.inviteCount)
                    subtitle: page.controller.hasCommissionRate
                              ? qsTrId("commissionRate") + " " + page.controller.commissionRate + "%" : ""
                }
                InviteStatTile {
                    id: earnTile
                    objectName: "inviteEarningsTile"
                    x: page.rtl ? stats.width - 2 * width - stats.gap : countTile.width + stats.gap
                    width: countTile.width
                    height: countTile.height
                    compact: page.compact
                    icon: "payments"
                    tint: Theme.successForeground
                    valueColor: Theme.successForeground
                    label: qsTrId("totalEarnings")
                    value: page.controller.paybackText
                    subtitle: qsTrId("availableBalance")
                }
                InviteStatTile {
                    id: pendingTile
                    objectName: "invitePendingTile"
                    x: page.compact || page.rtl ? 0 : 2 * (countTile.width + stats.gap)
                    y: page.compact ? countTile.height + stats.gap : 0
                    width: page.compact ? stats.width : countTile.width
                    height: page.compact ? implicitHeight : countTile.height
                    compact: page.compact
                    horizontal: page.compact
                    icon: "hourglass_empty"
                    tint: Theme.primary
                    valueColor: Theme.primary
                    label: qsTrId("pending")
                    // Nothing when the backend sends no pending figure.
                    value: page.controller.hasPending ? page.controller.pendingText : "—"
                    subtitle: qsTrId("nextSettlement")
                }
            }

            Item { width: 1; height: page.compact ? 24 : 32 }
            Text {
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                width: parent.width
                text: qsTrId("myInviteCode")
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: page.compact ? 16 : 18
                font.bold: true
                color: Theme.text
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { width: 1; height: page.compact ? 12 : 16 }

            GlassCard {
                id: codeCard
                objectName: "inviteCodeCard"
                width: parent.width
                height: codeColumn.height + 2 * padding
                blurIntensity: 3
                radius: page.compact ? 14 : 16
                padding: page.compact ? 16 : 24

                Column {
                    id: codeColumn
                    width: codeCard.width - 2 * codeCard.padding
                    spacing: 0
                    Text {
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignLeft
                        width: parent.width
                        text: qsTrId("yourExclusiveInviteCode")
                        elide: Text.ElideRight
                        font.family: Theme.fontFamily
                        font.pixelSize: page.compact ? 12 : 14
                        color: Theme.textSecondary
                    }
                    Item { width: 1; height: page.compact ? 12 : 16 }
                    Row {
                        id: codeRow
                        width: parent.width
                        spacing: 8
                        Text {
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignLeft
                            id: codeText
                            objectName: "inviteCodeText"
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(implicitWidth, codeRow.width - (copyButton.visible ? copyButton.width + 8 : 0)
                                            - (qrThumb.visible ? qrThumb.width + 8 : 0))
                            text: page.controller.code.length > 0 ? page.controller.code : "----"
                            elide: Text.ElideRight
                            font.family: Theme.fontFamily
                            font.pixelSize: page.compact ? 22 : 28
                            font.bold: true
                            font.letterSpacing: page.compact ? 2 : 4
                            color: Theme.text
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        TapArea {
                            id: copyButton
                            objectName: "copyInviteCodeButton"
                            visible: page.controller.code.length > 0
                            anchors.verticalCenter: parent.verticalCenter
                            label: "Copy invite code"
                            radius: page.compact ? 8 : 10
                            inkEffects: true
                            width: copyIcon.size + 2 * (page.compact ? 8 : 10)
                            height: width
                            onTapped: page.controller.copyCode()
                            Rectangle {
                                anchors.fill: parent
                                radius: parent.radius
                                color: Theme.isLightTheme ? "#E5E7EB" : "#1AFFFFFF"
                            }
                            Icon {
                                id: copyIcon
                                anchors.centerIn: parent
                                name: "content_copy"
                                size: page.compact ? 16 : 18
                                color: Theme.textSecondary
                            }
                        }
                        TapArea {
                            id: qrThumb
                            objectName: "inviteQrThumbnail"
                            visible: page.controller.inviteUrl.length > 0
                            anchors.verticalCenter: parent.verticalCenter
                            label: "Show QR code"
                            radius: page.compact ? 10 : 12
                            readonly property real side: page.compact ? 64 : 80
                            readonly property real inset: page.compact ? 6 : 8
                            width: side + 2 * inset
                            height: width
                            onTapped: page.controller.share()
                            Rectangle {
                                anchors.fill: parent
                                radius: parent.radius
                                color: "white"
                                border.width: 1
                                border.color: Theme.outline
                            }
                            QrCodeItem {
                                objectName: "inviteQrCode"
                                anchors.centerIn: parent
                                width: qrThumb.side
                                height: qrThumb.side
                                content: page.controller.inviteUrl
                            }
                        }
                    }
                    Item { width: 1; height: page.compact ? 18 : 24 }
                    TapArea {
                        id: shareButton
                        objectName: "shareInviteButton"
                        width: parent.width
                        height: shareRow.implicitHeight + 2 * (page.compact ? 14 : 16)
                        radius: page.compact ? 10 : 12
                        label: qsTrId("shareInviteLink")
                        inkEffects: true
                        onTapped: page.controller.share()
                        Rectangle {
                            anchors.fill: parent
                            radius: parent.radius
                            gradient: Gradient {
                                orientation: Gradient.Horizontal
                                GradientStop { position: 0; color: Theme.primary }
                                GradientStop { position: 1; color: Theme.tertiary }
                            }
                        }
                        Row {
                            id: shareRow
                            anchors.centerIn: parent
                            spacing: 8
                            Icon { name: "share"; size: page.compact ? 16 : 18; color: "white"; anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                textFormat: Text.PlainText
                                horizontalAlignment: Text.AlignLeft
                                text: qsTrId("shareInviteLink")
                                font.family: Theme.fontFamily
                                font.pixelSize: page.compact ? 14 : 16
                                font.weight: Font.DemiBold
                                color: "white"
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                    }
                    Item { width: 1; height: page.compact ? 12 : 14 }
                    TapArea {
                        id: generateButton
                        objectName: "generateInviteCodeButton"
                        width: parent.width
                        height: generateRow.implicitHeight + 2 * (page.compact ? 14 : 16)
                        radius: page.compact ? 10 : 12
                        label: qsTrId("generateNewCode")
                        inkEffects: true
                        // One request at a time.
                        tapEnabled: !page.controller.generating
                        onTapped: page.controller.regenerate()
                        Rectangle {
                            anchors.fill: parent
                            radius: parent.radius
                            color: Theme.isLightTheme ? "#F3F4F6" : "#1AFFFFFF"
                            border.width: 1
                            border.color: Theme.overlayColor
                        }
                        Row {
                            id: generateRow
                            anchors.centerIn: parent
                            spacing: 8
                            Spinner {
                                visible: page.controller.generating
                                running: visible
                                size: 18
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Icon {
                                visible: !page.controller.generating
                                name: "autorenew"; size: page.compact ? 16 : 18; color: Theme.text
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Text {
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                textFormat: Text.PlainText
                                horizontalAlignment: Text.AlignLeft
                                text: qsTrId("generateNewCode")
                                font.family: Theme.fontFamily
                                font.pixelSize: page.compact ? 14 : 16
                                font.weight: Font.Medium
                                color: Theme.text
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                    }
                }
            }

            Item { width: 1; height: page.compact ? 24 : 32 }
            Text {
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                width: parent.width
                text: qsTrId("inviteInstructions")
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: page.compact ? 16 : 18
                font.bold: true
                color: Theme.text
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { width: 1; height: page.compact ? 12 : 16 }

            GlassCard {
                id: howCard
                width: parent.width
                height: steps.height + 2 * padding
                blurIntensity: 3
                radius: page.compact ? 14 : 16
                padding: page.compact ? 14 : 20
                Column {
                    id: steps
                    width: howCard.width - 2 * howCard.padding
                    spacing: page.compact ? 12 : 16
                    Repeater {
                        model: [
                            { icon: "share", title: qsTrId("shareInviteLink"), text: qsTrId("shareInviteLinkWithFriends") },
                            { icon: "person_add", title: qsTrId("friendRegisters"), text: qsTrId("friendRegistersThroughLink") },
                            { icon: "redeem", title: qsTrId("getRewards"), text: qsTrId("getRewardsWhenFriendsPurchase") }
                        ]
                        delegate: Row {
                            required property var modelData
                            width: steps.width
                            spacing: page.compact ? 10 : 14
                            Rectangle {
                                id: stepBox
                                width: page.compact ? 34 : 40
                                height: width
                                radius: page.compact ? 8 : 10
                                color: Theme.isLightTheme ? "#F3F4F6" : "#0DFFFFFF"
                                Icon {
                                    anchors.centerIn: parent
                                    name: modelData.icon
                                    size: page.compact ? 17 : 20
                                    color: Theme.textSecondary
                                }
                            }
                            Column {
                                width: parent.width - stepBox.width - parent.spacing
                                anchors.verticalCenter: stepBox.verticalCenter
                                spacing: page.compact ? 1 : 2
                                Text {
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    textFormat: Text.PlainText
                                    horizontalAlignment: Text.AlignLeft
                                    width: parent.width
                                    text: modelData.title
                                    wrapMode: Text.Wrap
                                    font.family: Theme.fontFamily
                                    font.pixelSize: page.compact ? 13 : 14
                                    font.weight: Font.DemiBold
                                    color: Theme.text
                                }
                                Text {
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    textFormat: Text.PlainText
                                    horizontalAlignment: Text.AlignLeft
                                    width: parent.width
                                    text: modelData.text
                                    wrapMode: Text.Wrap
                                    font.family: Theme.fontFamily
                                    font.pixelSize: page.compact ? 10 : 12
                                    color: Theme.textSecondary
                                }
                            }
                        }
                    }
                }
            }
            Item { width: 1; height: page.compact ? 100 : 24 }
        }
    }

    InviteLinkDialog {
        id: linkDialog
        parent: Overlay.overlay
        inviteUrl: page.controller.inviteUrl
        onCopyRequested: page.controller.copyLink()
    }
}
