import QtQuick
import Vabrix.Kit

// The filled, rounded input of the kit. It stands on the plain text input rather than the controls' text
// field, so the sign-in screen needs no controls at all. The label is also the field's name for screen
// readers (a placeholder is not a name); the input itself is the editable text they read, a password
// field included.
FocusScope {
    id: root
    property string label: ""
    property string leadingIcon: ""
    property Item trailing: null
    property string placeholderText: root.label
    property color placeholderTextColor: Theme.textSecondary
    property real leftPadding: LayoutMirroring.enabled ? (trailingHolder.width + 12) : (leadingIcon.length ? 44 : 16)
    property real rightPadding: LayoutMirroring.enabled ? (leadingIcon.length ? 44 : 16) : (trailingHolder.width + 12)
    property real topPadding: 6
    property real bottomPadding: 6
    // Drawn under the text, sized to the field; a page may give its own.
    property Item background: Rectangle {
        radius: 12
        color: Theme.isLightTheme ? "#F3F4F6" : "#0F1014"
        border.width: 1
        border.color: root.activeFocus ? Theme.primary : Theme.outline
        Icon {
            visible: root.leadingIcon.length > 0
            name: root.leadingIcon
            size: 20
            color: Theme.textSecondary
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 14
        }
    }

    property alias text: input.text
    property alias length: input.length
    property alias echoMode: input.echoMode
    property alias passwordCharacter: input.passwordCharacter
    property alias inputMethodHints: input.inputMethodHints
    property alias validator: input.validator
    property alias maximumLength: input.maximumLength
    property alias readOnly: input.readOnly
    property alias font: input.font
    property alias color: input.color
    property alias selectionColor: input.selectionColor
    property alias selectedTextColor: input.selectedTextColor
    property alias horizontalAlignment: input.horizontalAlignment
    property alias acceptableInput: input.acceptableInput
    property alias cursorPosition: input.cursorPosition
    signal accepted()
    signal textEdited()
    signal editingFinished()

    function selectAll() { input.selectAll() }
    function clear() { input.clear() }

    implicitHeight: 52
    implicitWidth: Math.max(input.contentWidth, placeholder.implicitWidth) + leftPadding + rightPadding
    activeFocusOnTab: true

    Item {
        id: backgroundHolder
        anchors.fill: parent
        children: root.background ? [root.background] : []
    }
    Binding { target: root.background; property: "width"; value: root.width; when: root.background !== null }
    Binding { target: root.background; property: "height"; value: root.height; when: root.background !== null }

    // A press anywhere on the field (its padding too) starts typing, as on the controls' field.
    MouseArea {
        anchors.fill: parent
        enabled: root.enabled
        cursorShape: Qt.IBeamCursor
        onPressed: function(mouse) { input.forceActiveFocus(); mouse.accepted = false }
    }

    Text {
        id: placeholder
        textFormat: Text.PlainText
        x: root.leftPadding
        y: root.topPadding
        width: root.width - root.leftPadding - root.rightPadding
        height: root.height - root.topPadding - root.bottomPadding
        text: root.placeholderText
        font: input.font
        color: root.placeholderTextColor
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: input.horizontalAlignment
        elide: Text.ElideRight
        visible: input.length === 0 && input.preeditText.length === 0
        Accessible.ignored: true
    }

    TextInput {
        id: input
        x: root.leftPadding
        y: root.topPadding
        width: root.width - root.leftPadding - root.rightPadding
        height: root.height - root.topPadding - root.bottomPadding
        focus: true
        clip: true
        selectByMouse: true
        verticalAlignment: TextInput.AlignVCenter
        // Mirroring turns the start alignment to the right edge in right-to-left layouts.
        horizontalAlignment: TextInput.AlignLeft
        color: Theme.text
        selectionColor: Theme.colorWithOpacity(Theme.primary, 0.35)
        selectedTextColor: Theme.text
        font.pixelSize: 15
        Accessible.name: root.label
        Accessible.role: Accessible.EditableText
        onAccepted: root.accepted()
        onTextEdited: root.textEdited()
        onEditingFinished: root.editingFinished()
    }

    // Once the keyboard leaves the trailing button, the next Tab into the field lands on the text again,
    // not on the button the scope last held.
    Connections {
        target: root.trailing
        ignoreUnknownSignals: true
        function onActiveFocusChanged() { if (root.trailing && !root.trailing.activeFocus) input.focus = true }
    }

    Item {
        id: trailingHolder
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        width: root.trailing ? root.trailing.width : 0
        height: root.trailing ? root.trailing.height : 0
        children: root.trailing ? [root.trailing] : []
    }
}
