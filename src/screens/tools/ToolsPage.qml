import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vabrix.Tools

// The tools page: header, debug status, the seven tool cards, the log viewer and the crash card.
// Plain Qt Quick Controls; every decision sits in the two controllers.
Item {
    id: page
    readonly property bool compact: width < 760
    property ToolsController tools: ToolsController {}
    property DebugModeController debug: DebugModeController {}
    Component.onCompleted: { tools.open(); debug.open() }
    Component.onDestruction: { tools.close(); debug.close() }

    readonly property var cards: [
        { tool: ToolsController.NetworkInfo, title: qsTrId("networkDiagnosis") },
        { tool: ToolsController.NetworkCheck, title: qsTrId("wifiReachabilityCheck") },
        { tool: ToolsController.SpeedTest, title: qsTrId("speedTest") },
        { tool: ToolsController.DnsLookup, title: qsTrId("dnsLookup") },
        { tool: ToolsController.FlushDns, title: qsTrId("dnsCacheFlush") },
        { tool: ToolsController.Ping, title: "Ping" },
        { tool: ToolsController.Tcping, title: "TCPing" }
    ]

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: parent.width - 32
            x: 16
            spacing: 12
            Item { Layout.preferredHeight: 4 }

            Frame {
                Layout.fillWidth: true
                padding: page.compact ? 18 : 22
                RowLayout {
                    width: parent.width
                    spacing: 14
                    Rectangle {
                        Layout.preferredWidth: page.compact ? 48 : 56
                        Layout.preferredHeight: Layout.preferredWidth
                        radius: 14
                        gradient: Gradient {
                            GradientStop { position: 0; color: "#5b8def" }
                            GradientStop { position: 1; color: "#9b5bef" }
                        }
                        Label { anchors.centerIn: parent; text: "\u2692"; font.pixelSize: page.compact ? 24 : 28; color: "white" }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Label {
                            objectName: "toolsTitle"
                            text: qsTrId("tools"); font.bold: true; font.pixelSize: page.compact ? 24 : 28
                            TapHandler { onTapped: page.debug.onTitleTap() }
                        }
                        Label {
                            objectName: "toolsSubtitle"
                            Layout.fillWidth: true
                            text: qsTrId("toolsDescription"); wrapMode: Text.Wrap; opacity: 0.7
                            lineHeight: 1.45; font.pixelSize: page.compact ? 13 : 14
                            TapHandler { onTapped: page.debug.onSubtitleTap() }
                        }
                    }
                    Label {
                        visible: page.debug.debugEnabled
                        text: page.debug.text("debugOn"); padding: 6
                        background: Rectangle { radius: 10; color: "#1a5b8def"; border.color: "#5b8def" }
                    }
                }
            }

            Frame {
                visible: page.debug.debugEnabled
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    Label { text: page.debug.text("statusTitle"); font.bold: true }
                    Label { Layout.fillWidth: true; text: page.debug.statusCardText; wrapMode: Text.Wrap }
                    Button { text: page.debug.text("disable"); onClicked: page.debug.disable() }
                }
            }

            Repeater {
                model: page.cards
                delegate: Frame {
                    required property var modelData
                    readonly property int tool: modelData.tool
                    readonly property bool busy: page.tools.busy[tool] === true
                    Layout.fillWidth: true
                    ColumnLayout {
                        width: parent.width
                        spacing: 8
                        RowLayout {
                            Layout.fillWidth: true
                            Label { Layout.fillWidth: true; text: modelData.title; font.bold: true; elide: Text.ElideRight }
                            ToolButton {
                                text: "\u2398"
                                Accessible.name: qsTrId("copyDiagnostics")
                                enabled: page.tools.results[tool].trim().length > 0
                                onClicked: page.tools.copyResult(tool)
                            }
                            Button {
                                text: busy ? "…" : page.tools.buttonLabel(tool)
                                enabled: !busy
                                onClicked: page.tools.run(tool)
                            }
                        }
                        Label {
                            visible: tool === ToolsController.SpeedTest
                            Layout.fillWidth: true; wrapMode: Text.Wrap; opacity: 0.7
                            text: qsTrId("speedTestDescription")
                        }
                        RowLayout {
                            visible: tool === ToolsController.SpeedTest
                            Layout.fillWidth: true
                            Repeater {
                                model: [qsTrId("speedModeQuick"), qsTrId("speedModeStandard"), qsTrId("speedModeAccurate")]
                                delegate: Button {
                                    required property int index
                                    required property string modelData
                                    Layout.fillWidth: true
                                    text: modelData
                                    checkable: true
                                    checked: page.tools.speedMode === index
                                    font.weight: checked ? Font.DemiBold : Font.Normal
                                    onClicked: page.tools.speedMode = index
                                }
                            }
                        }
                        TextField {
                            visible: tool === ToolsController.DnsLookup
                            Layout.fillWidth: true
                            placeholderText: qsTrId("enterDomainHint")
                            Accessible.name: qsTrId("domain")
                            text: page.tools.dnsDomain
                            onTextEdited: page.tools.dnsDomain = text
                        }
                        TextField {
                            visible: tool === ToolsController.Ping
                            Layout.fillWidth: true
                            placeholderText: qsTrId("enterHostnameOrIp")
                            Accessible.name: qsTrId("host")
                            text: page.tools.pingHost
                            onTextEdited: page.tools.pingHost = text
                        }
                        RowLayout {
                            visible: tool === ToolsController.Tcping
                            Layout.fillWidth: true
                            TextField {
                                Layout.fillWidth: true; Layout.preferredWidth: 3
                                placeholderText: qsTrId("enterHostnameOrIp"); Accessible.name: qsTrId("host")
                                text: page.tools.tcpingHost; onTextEdited: page.tools.tcpingHost = text
                            }
                            TextField {
                                Layout.fillWidth: true; Layout.preferredWidth: 1
                                placeholderText: qsTrId("port"); Accessible.name: qsTrId("port")
                                inputMethodHints: Qt.ImhDigitsOnly
                                text: page.tools.tcpingPort; onTextEdited: page.tools.tcpingPort = text
                            }
                        }
                        TextEdit {
                            Layout.fillWidth: true
                            readOnly: true; selectByMouse: true; wrapMode: Text.Wrap
                            color: palette.text; opacity: 0.75
                            text: page.tools.results[tool]
                        }
                    }
                }
            }

            Frame {
                visible: page.debug.debugEnabled
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    RowLayout {
                        Layout.fillWidth: true
                        Label { Layout.fillWidth: true; text: page.debug.text("logTitle"); font.bold: true }
                        ToolButton { text: "\u2398"; enabled: page.debug.logText.trim().length > 0; onClicked: page.debug.copyLog() }
                        Button {
                            text: page.debug.logsLoading ? "…" : page.debug.text("refreshLogs")
                            enabled: !page.debug.logsLoading
                            onClicked: page.debug.refreshLogs()
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            Layout.fillWidth: true; wrapMode: Text.Wrap
                            text: page.debug.logFilePath === "" ? page.debug.text("noLocalFile")
                                                                : page.debug.text("currentFile") + page.debug.logFilePath
                        }
                        Button { text: page.debug.text("clear"); enabled: page.debug.logFilePath !== ""; onClicked: page.debug.clearLogs() }
                    }
                    ScrollView {
                        Layout.fillWidth: true
                        Layout.minimumHeight: 180
                        Layout.maximumHeight: 360
                        TextEdit {
                            readOnly: true; selectByMouse: true; wrapMode: Text.Wrap
                            font.family: "Consolas"; font.pixelSize: 12
                            color: palette.text
                            text: page.debug.logText
                        }
                    }
                }
            }

            Frame {
                visible: page.debug.crashTestsShown
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    Label { text: page.debug.text("crashTitle"); font.bold: true; color: "#d32f2f" }
                    Label { Layout.fillWidth: true; wrapMode: Text.Wrap; text: page.debug.text("crashBody") }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        Repeater {
                            model: 3
                            delegate: Button {
                                required property int index
                                text: page.debug.crashButtonLabel(index)
                                onClicked: { crashDialog.kind = index; crashDialog.open() }
                            }
                        }
                    }
                }
            }
            Item { Layout.preferredHeight: page.compact ? 110 : 24 }
        }
    }

    Dialog {
        id: crashDialog
        property int kind: 0
        modal: true
        anchors.centerIn: parent
        title: page.debug.crashConfirmTitle(kind)
        Label { width: 320; wrapMode: Text.Wrap; text: page.debug.text("crashConfirmBody") }
        footer: DialogButtonBox {
            Button { text: page.debug.text("cancel"); DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: page.debug.crashConfirmButton(crashDialog.kind); DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: page.debug.confirmCrash(kind, true)
    }

    Dialog {
        id: verifyDialog
        modal: true
        anchors.centerIn: parent
        visible: page.debug.verifyOpen
        title: page.debug.text("verifyTitle")
        closePolicy: Popup.CloseOnEscape
        onRejected: page.debug.cancelVerify()
        ColumnLayout {
            width: 320
            Label { Layout.fillWidth: true; wrapMode: Text.Wrap; text: page.debug.text("verifyBody") }
            TextField {
                id: codeField
                Layout.fillWidth: true
                focus: true
                placeholderText: page.debug.text("codeHint")
                Accessible.name: page.debug.text("codeHint")
                maximumLength: 6
                validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
                inputMethodHints: Qt.ImhDigitsOnly
                onAccepted: if (!page.debug.verifyBusy) page.debug.submit(text)
            }
            Label { visible: page.debug.verifyError !== ""; text: page.debug.verifyError; color: "#d32f2f" }
        }
        footer: DialogButtonBox {
            Button { text: page.debug.text("cancel"); enabled: !page.debug.verifyBusy; onClicked: page.debug.cancelVerify() }
            Button { text: page.debug.verifyBusy ? "…" : page.debug.text("verify"); enabled: !page.debug.verifyBusy
                     onClicked: page.debug.submit(codeField.text) }
        }
    }
}
