import QtQuick
import Vabrix.Kit
import Vabrix.Store

// A provider text shown as plain text, Markdown or HTML, selectable, as tall as its content. Links are
// handed to linkActivated, from a click, the keyboard or a reader; the page decides whether they may
// leave the client.
Item {
    id: root
    property string text: ""
    property color textColor: Theme.text
    property real pixelSize: 14
    property real lineHeight: 1.6
    property color accentColor: Theme.primary
    readonly property int contentType: doc.type
    // What the reader sees, without markup (for checks and screen readers).
    readonly property string renderedText: view.length >= 0 ? view.getText(0, view.length) : ""
    signal linkActivated(string link)

    implicitWidth: view.implicitWidth
    implicitHeight: root.text.length === 0 ? 0 : view.implicitHeight
    height: implicitHeight

    RichContentDocument {
        id: doc
        text: root.text
        textColor: root.textColor
        pixelSize: root.pixelSize
        lineHeight: root.lineHeight
        accentColor: root.accentColor
        fontFamily: Theme.fontFamily
        light: Theme.isLightTheme
    }

    TextEdit {
        id: view
        width: root.width
        visible: root.text.length > 0
        readOnly: true
        selectByMouse: true
        persistentSelection: false
        wrapMode: TextEdit.Wrap
        textFormat: TextEdit.RichText
        text: doc.richText
        color: root.textColor
        font.pixelSize: root.pixelSize
        font.family: Theme.fontFamily
        selectionColor: Theme.colorWithOpacity(root.accentColor, 0.35)
        selectedTextColor: root.textColor
        Accessible.role: Accessible.StaticText
        Accessible.name: root.renderedText
        onLinkActivated: (link) => root.linkActivated(link)
        HoverHandler {
            cursorShape: view.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor
        }
    }

    // A read-only text view lets neither the keyboard nor a reader reach its links: each link gets a
    // stop of the Tab chain and a reader's link of its own, laid over its words, that goes out by
    // linkActivated as a click does.
    RichContentLinks {
        id: links
        document: view.textDocument
    }
    Repeater {
        model: view.visible ? links.links : []
        delegate: TapArea {
            required property var modelData
            // Read again whenever the text is laid out anew.
            readonly property rect first: { view.width; view.contentHeight; return view.positionToRectangle(modelData.start) }
            readonly property rect last: { view.width; view.contentHeight; return view.positionToRectangle(modelData.end) }
            objectName: "contentLink"
            x: first.x
            y: first.y
            width: Math.max(8, last.y === first.y ? last.x - first.x : view.width - first.x)
            height: Math.max(first.height, 8)
            radius: 4
            label: modelData.text.length > 0 ? modelData.text : modelData.target
            Accessible.role: Accessible.Link
            Accessible.description: modelData.target
            onTapped: root.linkActivated(modelData.target)
        }
    }
}
