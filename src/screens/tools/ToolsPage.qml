import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vabrix.Kit
import Vabrix.Tools

// The tools side page: the header card (with the hidden debug gesture on its title and subtitle), the
// debug status card, the seven tool cards, the encrypted log viewer and the QA crash card, plus the
// verify and crash confirmation dialogs. The shell draws the back button and the page title; every
// decision sits in the two controllers. Texts set AlignLeft explicitly so that right-to-left languages
// mirror them with the layout (a Latin text's natural alignment would stay left).
Item {
    id: page
    objectName: "toolsPage"
    property var shell: null
    // Below 760 the compact sizes; a width that is not a number counts as wide.
    readonly property bool compact: width < 760
    property ToolsPageState tools: ToolsPageState {}
    property DebugModeController debug: DebugModeController {}
    property GuiClipboardWriter clipboardWriter: GuiClipboardWriter {}

    Component.onCompleted: { tools.open(); debug.open() }
    Component.onDestruction: { tools.close(); debug.close() }

    function copyResult(tool) {
        if (page.tools.copyResult(tool))
            ToastCenter.showSuccessToast(qsTrId("copiedToClipboard"))
    }

    Connections {
        target: page.debug
        function onToast(kind, text) {
            if (kind === "success")
                ToastCenter.showSuccessToast(text)
            else if (kind === "error")
                ToastCenter.showErrorToast(text)
            else
                ToastCenter.showInfoToast(text)
        }
    }

    // The verify dialog follows the controller: the gesture opens it, a usable grant closes it.
    readonly property bool verifyWanted: debug.verifyOpen
    onVerifyWantedChanged: verifyWanted ? verifyDialog.open() : verifyDialog.close()

    Flickable {
        id: flick
        objectName: "toolsScroll"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight + 16
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: flick.contentHeight > flick.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: flick.width - 32
            spacing: page.compact ? 10 : 14

            // ---- Header ------------------------------------------------------------------------------
            GlassCard {
                objectName: "toolsHeaderCard"
                Layout.fillWidth: true
                Layout.preferredHeight: headerRow.implicitHeight + 2 * padding
                padding: page.compact ? 18 : 22
                RowLayout {
                    id: headerRow
                    width: parent.width
                    spacing: page.compact ? 14 : 18
                    Rectangle {
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredWidth: page.compact ? 48 : 56
                        Layout.preferredHeight: Layout.preferredWidth
                        radius: 14
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: Theme.accentGradient.length > 0 ? Theme.accentGradient[0] : Theme.primary }
                            GradientStop { position: 1; color: Theme.accentGradient.length > 1 ? Theme.accentGradient[Theme.accentGradient.length - 1] : Theme.secondary }
                        }
                        Icon { anchors.centerIn: parent; name: "handyman"; size: page.compact ? 24 : 28; color: "white" }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Text {
                            textFormat: Text.PlainText
                            objectName: "toolsTitle"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignLeft
                            text: qsTrId("toolbox")
                            font.pixelSize: page.compact ? 24 : 28
                            font.weight: Font.Bold
                            color: Theme.text
                            elide: Text.ElideRight
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                            // Part of the hidden gesture; nothing visible happens.
                            MouseArea { anchors.fill: parent; onClicked: page.debug.onTitleTap(); Accessible.ignored: true }
                        }
                        Text {
                            textFormat: Text.PlainText
                            objectName: "toolsSubtitle"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignLeft
                            text: qsTrId("toolsDescription")
                            wrapMode: Text.Wrap
                            lineHeight: 1.45
                            font.pixelSize: page.compact ? 13 : 14
                            color: Theme.textSecondary
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            MouseArea { anchors.fill: parent; onClicked: page.debug.onSubtitleTap(); Accessible.ignored: true }
                        }
                    }
                    Rectangle {
                        objectName: "debugOnPill"
                        visible: page.debug.debugEnabled
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredWidth: pill.implicitWidth + 20
                        Layout.preferredHeight: pill.implicitHeight + 10
                        radius: height / 2
                        color: Theme.colorWithOpacity(Theme.primary, 0.12)
                        border.width: 1
                        border.color: Theme.primary
                        Text {
                            id: pill
                            textFormat: Text.PlainText
                            anchors.centerIn: parent
                            text: page.debug.text("debugOn")
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: Theme.primary
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }
            }

            // ---- Debug status ------------------------------------------------------------------------
            GlassCard {
                objectName: "debugStatusCard"
                visible: page.debug.debugEnabled
                Layout.fillWidth: true
                Layout.preferredHeight: statusColumn.implicitHeight + 2 * padding
                padding: page.compact ? 16 : 20
                selected: true
                ColumnLayout {
                    id: statusColumn
                    width: parent.width
                    spacing: 10
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Icon { name: "bug_report"; size: 20; color: Theme.primary }
                        Text {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignLeft
                            text: page.debug.text("statusTitle")
                            font.pixelSize: 16
                            font.weight: Font.Bold
                            color: Theme.text
                            elide: Text.ElideRight
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                        GlassButton {
                            objectName: "debugDisableButton"
                            Layout.preferredHeight: 40
                            primary: false
                            text: page.debug.text("disable")
                            onTapped: page.debug.disable()
                        }
                    }
                    Text {
                        textFormat: Text.PlainText
                        objectName: "debugStatusText"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignLeft
                        text: page.debug.statusCardText
                        wrapMode: Text.Wrap
                        lineHeight: 1.4
                        font.pixelSize: 13
                        color: Theme.textSecondary
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }

            // ---- The seven tools ---------------------------------------------------------------------
            ToolCard {
                key: "networkInfo"
                compact: page.compact
                icon: "network_check"
                title: qsTrId("networkDiagnosis")
                buttonLabel: page.tools.buttonLabel(ToolsPageState.NetworkInfo)
                resultText: page.tools.results[ToolsPageState.NetworkInfo]
                busy: page.tools.busy[ToolsPageState.NetworkInfo] === true
                canCopy: page.tools.results[ToolsPageState.NetworkInfo].trim().length > 0
                onRunRequested: page.tools.run(ToolsPageState.NetworkInfo)
                onCopyRequested: page.copyResult(ToolsPageState.NetworkInfo)
            }
            ToolCard {
                key: "networkCheck"
                compact: page.compact
                icon: "wifi"
                title: qsTrId("wifiReachabilityCheck")
                buttonLabel: page.tools.buttonLabel(ToolsPageState.NetworkCheck)
                resultText: page.tools.results[ToolsPageState.NetworkCheck]
                busy: page.tools.busy[ToolsPageState.NetworkCheck] === true
                canCopy: page.tools.results[ToolsPageState.NetworkCheck].trim().length > 0
                onRunRequested: page.tools.run(ToolsPageState.NetworkCheck)
                onCopyRequested: page.copyResult(ToolsPageState.NetworkCheck)
            }
            ToolCard {
                id: speedCard
                key: "speedTest"
                compact: page.compact
                icon: "speed"
                title: qsTrId("speedTest")
                buttonLabel: page.tools.buttonLabel(ToolsPageState.SpeedTest)
                resultText: page.tools.results[ToolsPageState.SpeedTest]
                busy: page.tools.busy[ToolsPageState.SpeedTest] === true
                canCopy: page.tools.results[ToolsPageState.SpeedTest].trim().length > 0
                onRunRequested: page.tools.run(ToolsPageState.SpeedTest)
                onCopyRequested: page.copyResult(ToolsPageState.SpeedTest)
                inputs: ColumnLayout {
                    spacing: 10
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignLeft
                        text: qsTrId("speedTestDescription")
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: Theme.textSecondary
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        // The modes are one choice: one Tab stop (the chosen mode), the arrow keys move the choice
                        // along the row, and a reader hears each as a radio button, checked or not.
                        Repeater {
                            id: speedModes
                            model: [
                                { name: "speedModeQuickChip", label: qsTrId("speedModeQuick") },
                                { name: "speedModeStandardChip", label: qsTrId("speedModeStandard") },
                                { name: "speedModeAccurateChip", label: qsTrId("speedModeAccurate") }
                            ]
                            function moveFrom(at, step) {
                                const next = itemAt((at + step + count) % count)
                                if (next && next.tapEnabled) {
                                    // The focus first: a chip still holding it could not stop being a Tab stop.
                                    next.forceActiveFocus(Qt.TabFocusReason)
                                    page.tools.speedMode = next.index
                                }
                            }
                            delegate: TapArea {
                                id: chip
                                required property var modelData
                                required property int index
                                readonly property bool chosen: page.tools.speedMode === index
                                objectName: modelData.name
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                Layout.preferredHeight: 38
                                radius: 10
                                label: modelData.label
                                // The profile is fixed while a test runs.
                                tapEnabled: !speedCard.busy
                                tabStop: chosen
                                readonly property int forward: chip.LayoutMirroring.enabled ? -1 : 1
                                Keys.onRightPressed: event => { speedModes.moveFrom(index, chip.forward); event.accepted = true }
                                Keys.onLeftPressed: event => { speedModes.moveFrom(index, -chip.forward); event.accepted = true }
                                Keys.onDownPressed: event => { speedModes.moveFrom(index, 1); event.accepted = true }
                                Keys.onUpPressed: event => { speedModes.moveFrom(index, -1); event.accepted = true }
                                Accessible.role: Accessible.RadioButton
                                Accessible.checkable: true
                                Accessible.checked: chosen
                                onTapped: page.tools.speedMode = index
                                Rectangle {
                                    anchors.fill: parent
                                    radius: 10
                                    color: chip.chosen ? Theme.colorWithOpacity(Theme.primary, Theme.isLightTheme ? 0.12 : 0.22) : "transparent"
                                    border.width: 1
                                    border.color: chip.chosen ? Theme.primary : Theme.colorWithOpacity(Theme.outline, 0.6)
                                    Behavior on color { ColorAnimation { duration: 200 } }
                                    Behavior on border.color { ColorAnimation { duration: 200 } }
                                }
                                Text {
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    textFormat: Text.PlainText
                                    anchors.centerIn: parent
                                    width: parent.width - 12
                                    horizontalAlignment: Text.AlignHCenter
                                    elide: Text.ElideRight
                                    text: chip.modelData.label
                                    font.pixelSize: 13
                                    font.weight: chip.chosen ? Font.DemiBold : Font.Normal
                                    color: chip.chosen ? Theme.primary : Theme.textSecondary
                                    opacity: chip.tapEnabled || chip.chosen ? 1 : 0.6
                                }
                            }
                        }
                    }
                }
            }
            ToolCard {
                key: "dnsLookup"
                compact: page.compact
                icon: "dns"
                title: qsTrId("dnsLookup")
                buttonLabel: page.tools.buttonLabel(ToolsPageState.DnsLookup)
                resultText: page.tools.results[ToolsPageState.DnsLookup]
                busy: page.tools.busy[ToolsPageState.DnsLookup] === true
                canCopy: page.tools.results[ToolsPageState.DnsLookup].trim().length > 0
                onRunRequested: page.tools.run(ToolsPageState.DnsLookup)
                onCopyRequested: page.copyResult(ToolsPageState.DnsLookup)
                inputs: GlassTextField {
                    objectName: "dnsDomainField"
                    implicitHeight: 44
                    label: qsTrId("domain")
                    placeholderText: qsTrId("enterDomainHint")
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                    text: page.tools.dnsDomainInput
                    onTextEdited: page.tools.dnsDomainInput = text
                    onAccepted: page.tools.run(ToolsPageState.DnsLookup)
                }
            }
            ToolCard {
                key: "flushDns"
                compact: page.compact
                icon: "cleaning_services"
                title: qsTrId("dnsCacheFlush")
                buttonLabel: page.tools.buttonLabel(ToolsPageState.FlushDns)
                resultText: page.tools.results[ToolsPageState.FlushDns]
                busy: page.tools.busy[ToolsPageState.FlushDns] === true
                canCopy: page.tools.results[ToolsPageState.FlushDns].trim().length > 0
                onRunRequested: page.tools.run(ToolsPageState.FlushDns)
                onCopyRequested: page.copyResult(ToolsPageState.FlushDns)
            }
            ToolCard {
                key: "ping"
                compact: page.compact
                icon: "network_ping"
                title: "Ping"
                buttonLabel: page.tools.buttonLabel(ToolsPageState.Ping)
                resultText: page.tools.results[ToolsPageState.Ping]
                busy: page.tools.busy[ToolsPageState.Ping] === true
                canCopy: page.tools.results[ToolsPageState.Ping].trim().length > 0
                onRunRequested: page.tools.run(ToolsPageState.Ping)
                onCopyRequested: page.copyResult(ToolsPageState.Ping)
                inputs: GlassTextField {
                    objectName: "pingHostField"
                    implicitHeight: 44
                    label: qsTrId("host")
                    placeholderText: qsTrId("enterHostnameOrIp")
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                    text: page.tools.pingHostInput
                    onTextEdited: page.tools.pingHostInput = text
                    onAccepted: page.tools.run(ToolsPageState.Ping)
                }
            }
            ToolCard {
                key: "tcping"
                compact: page.compact
                icon: "cable"
                title: "TCPing"
                buttonLabel: page.tools.buttonLabel(ToolsPageState.Tcping)
                resultText: page.tools.results[ToolsPageState.Tcping]
                busy: page.tools.busy[ToolsPageState.Tcping] === true
                canCopy: page.tools.results[ToolsPageState.Tcping].trim().length > 0
                onRunRequested: page.tools.run(ToolsPageState.Tcping)
                onCopyRequested: page.copyResult(ToolsPageState.Tcping)
                inputs: RowLayout {
                    spacing: 10
                    GlassTextField {
                        objectName: "tcpingHostField"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 3
                        implicitHeight: 44
                        label: qsTrId("host")
                        placeholderText: qsTrId("enterHostnameOrIp")
                        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                        text: page.tools.tcpingHostInput
                        onTextEdited: page.tools.tcpingHostInput = text
                        onAccepted: page.tools.run(ToolsPageState.Tcping)
                    }
                    GlassTextField {
                        objectName: "tcpingPortField"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        implicitHeight: 44
                        label: qsTrId("port")
                        inputMethodHints: Qt.ImhDigitsOnly
                        maximumLength: 5
                        text: page.tools.tcpingPortInput
                        onTextEdited: page.tools.tcpingPortInput = text
                        onAccepted: page.tools.run(ToolsPageState.Tcping)
                    }
                }
            }

            // ---- Log viewer --------------------------------------------------------------------------
            GlassCard {
                objectName: "debugLogCard"
                visible: page.debug.debugEnabled
                Layout.fillWidth: true
                Layout.preferredHeight: logColumn.implicitHeight + 2 * padding
                padding: page.compact ? 16 : 20
                ColumnLayout {
                    id: logColumn
                    width: parent.width
                    spacing: 10
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Icon { name: "article"; size: 20; color: Theme.primary }
                        Text {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignLeft
                            text: page.debug.text("logTitle")
                            font.pixelSize: 16
                            font.weight: Font.Bold
                            color: Theme.text
                            elide: Text.ElideRight
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                        TapArea {
                            objectName: "debugLogCopyButton"
                            readonly property bool usable: page.debug.logText.trim().length > 0
                            Layout.preferredWidth: 40
                            Layout.preferredHeight: 40
                            radius: 10
                            inkEffects: true
                            label: qsTrId("copyLogs")
                            tapEnabled: usable
                            opacity: usable ? 1 : 0.35
                            onTapped: if (page.debug.copyLog()) ToastCenter.showSuccessToast(qsTrId("copiedToClipboard"))
                            Icon { anchors.centerIn: parent; name: "content_copy"; size: 18; color: Theme.textSecondary }
                        }
                        GlassButton {
                            objectName: "debugLogRefreshButton"
                            Layout.preferredHeight: 40
                            Layout.preferredWidth: Math.min(implicitWidth, 180)
                            text: page.debug.text("refreshLogs")
                            busy: page.debug.logsLoading
                            tapEnabled: !page.debug.logsLoading
                            onTapped: page.debug.refreshLogs()
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Text {
                            textFormat: Text.PlainText
                            objectName: "debugLogFileHint"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignLeft
                            text: page.debug.logFilePath === "" ? page.debug.text("noLocalFile")
                                                                : page.debug.text("currentFile") + page.debug.logFilePath
                            wrapMode: Text.WrapAnywhere
                            font.pixelSize: 12
                            color: Theme.textSecondary
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        GlassButton {
                            objectName: "debugLogClearButton"
                            Layout.preferredHeight: 36
                            Layout.preferredWidth: Math.min(implicitWidth, 120)
                            primary: false
                            text: page.debug.text("clear")
                            tapEnabled: page.debug.logFilePath !== ""
                            onTapped: page.debug.clearLogs()
                        }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.max(180, Math.min(360, logEdit.implicitHeight + 24))
                        radius: 12
                        color: Theme.isLightTheme ? "#F3F4F6" : "#0F1014"
                        border.width: 1
                        border.color: Theme.outline
                        Flickable {
                            id: logFlick
                            anchors.fill: parent
                            anchors.margins: 12
                            clip: true
                            contentWidth: width
                            contentHeight: logEdit.implicitHeight
                            boundsBehavior: Flickable.StopAtBounds
                            ScrollBar.vertical: ScrollBar {}
                            TextEdit {
                                id: logEdit
                                objectName: "debugLogText"
                                width: logFlick.width
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.WrapAnywhere
                                textFormat: TextEdit.PlainText
                                text: page.debug.logText
                                // The log is machine text: left to right in every language.
                                LayoutMirroring.enabled: false
                                horizontalAlignment: TextEdit.AlignLeft
                                font.family: Qt.platform.os === "windows" ? "Consolas" : "DejaVu Sans Mono"
                                font.pixelSize: 12
                                color: Theme.text
                                selectionColor: Theme.colorWithOpacity(Theme.primary, 0.35)
                                selectedTextColor: Theme.text
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                        }
                    }
                }
            }

            // ---- Crash capture tests -----------------------------------------------------------------
            GlassCard {
                objectName: "crashTestsCard"
                visible: page.debug.crashTestsShown
                Layout.fillWidth: true
                Layout.preferredHeight: crashColumn.implicitHeight + 2 * padding
                padding: page.compact ? 16 : 20
                fillColor: Theme.colorWithOpacity(Theme.error, Theme.isLightTheme ? 0.06 : 0.12)
                selected: true
                accentColor: Theme.error
                ColumnLayout {
                    id: crashColumn
                    width: parent.width
                    spacing: 10
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Icon { name: "warning"; size: 20; color: Theme.error }
                        Text {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignLeft
                            text: page.debug.text("crashTitle")
                            font.pixelSize: 16
                            font.weight: Font.Bold
                            color: Theme.error
                            wrapMode: Text.Wrap
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignLeft
                        text: page.debug.text("crashBody")
                        wrapMode: Text.Wrap
                        lineHeight: 1.4
                        font.pixelSize: 13
                        color: Theme.textSecondary
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 10
                        Repeater {
                            model: ["crashPanicButton", "crashSegfaultButton", "crashDivzeroButton"]
                            delegate: TapArea {
                                id: crashButton
                                required property string modelData
                                required property int index
                                objectName: modelData
                                width: crashLabel.implicitWidth + 32
                                height: 40
                                radius: 10
                                inkEffects: true
                                label: page.debug.crashButtonLabel(index)
                                onTapped: { crashDialog.kind = index; crashDialog.open() }
                                Rectangle {
                                    anchors.fill: parent
                                    radius: 10
                                    color: "transparent"
                                    border.width: 1
                                    border.color: Theme.error
                                }
                                Text {
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    id: crashLabel
                                    textFormat: Text.PlainText
                                    anchors.centerIn: parent
                                    text: crashButton.label
                                    font.pixelSize: 13
                                    font.weight: Font.DemiBold
                                    color: Theme.error
                                }
                            }
                        }
                    }
                }
            }

            Item { Layout.preferredHeight: page.compact ? 110 - column.spacing : 24 - column.spacing }
        }
    }

    // ---- Dialogs -------------------------------------------------------------------------------------
    GlassConfirmDialog {
        id: crashDialog
        objectName: "crashConfirmDialog"
        property int kind: 0
        icon: "warning"
        destructive: true
        title: page.debug.crashConfirmTitle(kind)
        message: page.debug.text("crashConfirmBody")
        cancelLabel: page.debug.text("cancel")
        confirmLabel: page.debug.crashConfirmButton(kind)
        // Only the confirm button answers true; cancel and a tap outside call nothing.
        onAnswered: (result) => page.debug.confirmCrash(kind, result === true)
    }

    GlassDialog {
        id: verifyDialog
        objectName: "debugVerifyDialog"
        accessibleName: page.debug.text("verifyTitle")
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onOpened: { codeField.text = ""; codeField.forceActiveFocus() }
        onClosed: if (page.debug.verifyOpen) page.debug.cancelVerify()
        contentItem: ColumnLayout {
            spacing: 0
            // A popup lives in the window's overlay, outside the mirrored page.
            LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
            LayoutMirroring.childrenInherit: true
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 64; height: 64; radius: 32
                color: Theme.infoBackground
                border.width: 1
                border.color: Theme.infoBorder
                Icon { anchors.centerIn: parent; name: "security"; size: 28; color: Theme.infoForeground }
            }
            Text {
                textFormat: Text.PlainText
                Layout.topMargin: 20
                Layout.fillWidth: true
                text: page.debug.text("verifyTitle")
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 20
                font.weight: Font.Bold
                color: Theme.text
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Text {
                textFormat: Text.PlainText
                Layout.topMargin: 10
                Layout.fillWidth: true
                text: page.debug.text("verifyBody")
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 14
                color: Theme.textSecondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            GlassTextField {
                id: codeField
                objectName: "debugCodeField"
                Layout.topMargin: 20
                Layout.fillWidth: true
                label: page.debug.text("codeHint")
                leadingIcon: "pin"
                maximumLength: 6
                inputMethodHints: Qt.ImhDigitsOnly
                validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
                font.letterSpacing: text.length > 0 ? 4 : 0
                enabled: !page.debug.verifyBusy
                onAccepted: if (!page.debug.verifyBusy) page.debug.submit(text)
            }
            Text {
                textFormat: Text.PlainText
                objectName: "debugVerifyError"
                Layout.topMargin: 8
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                visible: page.debug.verifyError !== ""
                text: page.debug.verifyError
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: Theme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            RowLayout {
                Layout.topMargin: 24
                Layout.fillWidth: true
                spacing: 12
                GlassButton {
                    objectName: "debugVerifyCancel"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    primary: false
                    text: page.debug.text("cancel")
                    tapEnabled: !page.debug.verifyBusy
                    onTapped: page.debug.cancelVerify()
                }
                GlassButton {
                    objectName: "debugVerifySubmit"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: page.debug.text("verify")
                    busy: page.debug.verifyBusy
                    tapEnabled: !page.debug.verifyBusy
                    onTapped: page.debug.submit(codeField.text)
                }
            }
        }
    }
}
