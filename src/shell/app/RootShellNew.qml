import QtQuick
import Vabrix.Kit
import Vabrix.Shell

// The signed-in window: the fixed sidebar and the content area (decorative background, top bar, and
// either the five tab pages or one side page). Everything it shows comes from the shell's state object;
// every action goes back to it.
Item {
    id: root
    objectName: "mainShell"
    property var shell: null
    property var gate: null
    readonly property bool rtl: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.enabled: rtl
    LayoutMirroring.childrenInherit: true

    // Where the pages live; a page that does not load shows its title only.
    property var tabUrls: [
        "qrc:/Vabrix/Home/HomePage.qml",
        "qrc:/Vabrix/Store/SubscriptionPage.qml",
        "qrc:/Vabrix/Store/InvitePageNew.qml",
        "qrc:/Vabrix/Store/AnnouncementPage.qml",
        "qrc:/Vabrix/Account/ProfilePage.qml"
    ]
    // By side page (ShellNavigation.SubPage): 1 devices, 2 orders, 3 settings, 4 tools, 5 checkout,
    // 6 plan store, 7 connection history.
    property var sidePageUrls: ({
        1: "qrc:/Vabrix/Account/DeviceManagementPage.qml",
        2: "qrc:/Vabrix/Store/OrderHistoryPage.qml",
        3: "qrc:/Vabrix/Account/GeneralSettingsPage.qml",
        4: "qrc:/Vabrix/Tools/ToolsPage.qml",
        5: "qrc:/Vabrix/Store/V2BoardOrderScreen.qml",
        6: "qrc:/Vabrix/Store/PlanStorePage.qml",
        7: "qrc:/Vabrix/Home/ConnectionHistoryPage.qml"
    })
    property url changePasswordUrl: "qrc:/Vabrix/Account/ChangePasswordDialog.qml"

    // The shown tab page scrolls its content (a page says so through its own `scrolling`).
    readonly property bool pageScrolling: {
        const loader = root.tabsShown && root.tabIndex < tabLoaders.count ? tabLoaders.itemAt(root.tabIndex) : null
        return loader !== null && loader.item !== null && loader.item.scrolling === true
    }
    readonly property var nav: shell ? shell.navigation : null
    readonly property int tabIndex: nav ? nav.tabIndex : 0
    readonly property int subPage: nav ? nav.subPage : 0
    readonly property bool transitioning: nav ? nav.transitioning : false
    readonly property var connection: shell ? shell.connection : null
    // A connect, a switch (its settle too) or a disconnect under way reads as connecting, even before the
    // status moves and while it still says connected: the home page's state line reads it so too.
    readonly property bool connecting: connection ? connection.busy || connection.status === 1 : false
    readonly property bool connected: connection ? connection.connected && !connecting : false
    readonly property bool checkoutWithoutPlan: subPage === 5 && !(shell && shell.checkoutPlan)
    readonly property bool tabsShown: subPage === 0

    function tabTitle(index) {
        switch (index) {
        case 0: return qsTrId("connect")
        case 1: return qsTrId("subscription")
        case 2: return qsTrId("invite")
        case 3: return qsTrId("announcement")
        case 4: return qsTrId("profile")
        }
        return ""
    }
    function sidePageTitle(page) {
        switch (page) {
        case 1: return qsTrId("deviceManagement")
        case 2: return qsTrId("orderHistory")
        case 3: return qsTrId("settings")
        case 4: return qsTrId("tools")
        case 5: return qsTrId("checkout")
        case 6: return qsTrId("planStore")
        case 7: return qsTrId("connectionHistory")
        }
        return ""
    }
    function toggleWindowMaximized() {
        const w = root.Window.window
        if (!w)
            return
        if (w.visibility === Window.Maximized)
            w.showNormal()
        else
            w.showMaximized()
    }

    // A tab page is made on its first visit and then lives while the tab stack is shown; closing a side page
    // releases them all, and the tab shown is made anew. Pages never visited cost nothing.
    function syncTabs() {
        for (let i = 0; i < tabLoaders.count; ++i) {
            const loader = tabLoaders.itemAt(i)
            if (!loader)
                continue
            if (root.tabsShown && root.shell) {
                if (loader.source.toString() === "" && i === root.tabIndex)
                    loader.setSource(root.tabUrls[i], { "shell": root.shell })
            } else {
                loader.source = ""
            }
        }
    }
    // Every opening of a side page makes it afresh; closing releases it.
    function syncSidePage() {
        sideLoader.source = ""
        if (root.subPage === 0 || root.checkoutWithoutPlan || !root.shell)
            return
        const url = root.sidePageUrls[root.subPage]
        if (url)
            sideLoader.setSource(url, { "shell": root.shell })
    }

    // ---- The keyboard focus across side pages ----
    // A side page, however it opened, takes the focus on its first control (its back button, which a reader
    // hears with the page's title); closing it gives the focus back to the control that opened it. The pages
    // are made afresh, so the opener is remembered by its name and its place among the items of that name.
    property int shownSubPage: 0
    property var openers: []
    function namedAround(item) {
        let at = item
        while (at && at.objectName === "")
            at = at.parent
        return at
    }
    function visibleNamed(scope, name, out) {
        if (!scope || !scope.visible)
            return out
        if (scope.objectName === name)
            out.push(scope)
        const kids = scope.children
        for (let i = 0; kids && i < kids.length; ++i)
            root.visibleNamed(kids[i], name, out)
        return out
    }
    function pageScope(subPage) {
        if (subPage !== 0)
            return sideLoader.item
        const loader = root.tabIndex < tabLoaders.count ? tabLoaders.itemAt(root.tabIndex) : null
        return loader ? loader.item : null
    }
    function rememberOpener(fromSubPage) {
        const window = root.Window.window
        const named = root.namedAround(window ? window.activeFocusItem : null)
        let index = -1
        if (named) {
            const scope = fromSubPage !== 0 ? sideLoader.item : root
            index = root.visibleNamed(scope, named.objectName, []).indexOf(named)
        }
        const list = root.openers.slice()
        list.push({ "page": fromSubPage, "tab": root.tabIndex, "name": named ? named.objectName : "",
                    "index": Math.max(0, index), "inSidebar": root.isInside(named, sidebar) })
        root.openers = list
    }
    function isInside(item, scope) {
        for (let at = item; at; at = at.parent)
            if (at === scope)
                return true
        return false
    }
    function focusSidePage() {
        sideBack.forceActiveFocus(Qt.OtherFocusReason)
    }
    function giveFocusBack() {
        let list = root.openers.slice()
        while (list.length > 0 && list[list.length - 1].page !== root.subPage)
            list.pop()
        const opener = list.length > 0 ? list.pop() : null
        root.openers = list
        focusBack.opener = opener
        focusBack.tries = 0
        if (opener && opener.name !== "")
            focusBack.restart()
    }
    Timer {
        id: focusBack
        // The page is made anew and its lists fill as their data comes: look again for a while.
        property var opener: null
        property int tries: 0
        interval: 50
        repeat: true
        onTriggered: {
            const o = focusBack.opener
            const scope = o && o.inSidebar ? sidebar : root.pageScope(root.subPage)
            const found = o ? root.visibleNamed(scope, o.name, []) : []
            if (found.length > 0) {
                found[Math.min(o.index, found.length - 1)].forceActiveFocus(Qt.OtherFocusReason)
                stop()
            } else if (++focusBack.tries >= 60) {
                stop()
            }
        }
    }
    function onSideChange() {
        const from = root.shownSubPage
        const to = root.subPage
        const returning = to !== from && root.openers.some(o => o.page === to)
        if (to !== 0 && to !== from && !returning)
            root.rememberOpener(from)
        syncSidePage()
        root.shownSubPage = to
        if (returning)
            root.giveFocusBack()
        else if (to !== 0 && to !== from)
            root.focusSidePage()
    }
    onTabsShownChanged: syncTabs()
    onTabIndexChanged: syncTabs()
    onSubPageChanged: onSideChange()
    onCheckoutWithoutPlanChanged: syncSidePage()
    onShellChanged: { syncTabs(); syncSidePage() }
    Component.onCompleted: { syncTabs(); syncSidePage() }

    // The shell is opaque on its own, wherever it is shown.
    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: Theme.backgroundGradient[0] }
            GradientStop { position: 0.5; color: Theme.backgroundGradient[1] }
            GradientStop { position: 1; color: Theme.backgroundGradient[2] }
        }
    }

    // Anchored and positioned, not laid out: the layouts module is a plugin and a library more in the window.
    // ---- Sidebar ----
    Rectangle {
        id: sidebar
        objectName: "sidebar"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: 220
        color: Theme.isLightTheme ? Qt.rgba(1, 1, 1, 0.55) : Qt.rgba(0, 0, 0, 0.25)
        Rectangle {
            // The hairline between sidebar and content, on the content's side in either direction.
            width: 1
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.right: parent.right
            color: Theme.overlayColor
        }

        // Brand header.
        Item {
            id: brandRow
            anchors.top: parent.top
            anchors.topMargin: 20
            anchors.left: parent.left
            anchors.leftMargin: 14 + 6
            anchors.right: parent.right
            anchors.rightMargin: 14
            height: Math.max(brandMark.height, brandText.implicitHeight)
            Rectangle {
                id: brandMark
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                width: 36; height: 36; radius: 10
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: Theme.primary }
                    GradientStop { position: 1; color: Theme.secondary }
                }
                Icon { anchors.centerIn: parent; name: "shield"; size: 20; color: "white" }
            }
            Text {
                id: brandText
                textFormat: Text.PlainText
                objectName: "sidebarBrand"
                anchors.left: brandMark.right
                anchors.leftMargin: 10
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: root.shell ? root.shell.brandName : Theme.appName
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
                font.pixelSize: 17; font.weight: Font.Bold
                color: Theme.text
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }

        Column {
            anchors.top: brandRow.bottom
            anchors.topMargin: 20 + 4
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.right: parent.right
            anchors.rightMargin: 14
            spacing: 4
            Repeater {
                model: [
                    { name: "navHome", icon: "home" },
                    { name: "navSubscription", icon: "card_membership" },
                    { name: "navInvite", icon: "group_add" },
                    { name: "navAnnouncements", icon: "campaign" }
                ]
                delegate: NavItem {
                    objectName: modelData.name
                    width: parent.width
                    iconName: modelData.icon
                    text: root.tabTitle(index)
                    highlighted: root.tabIndex === index
                    dot: index === 0 && root.connected
                    onTapped: if (root.shell) root.shell.onTabChanged(index)
                }
            }
        }

        // The foot of the sidebar: profile, theme, connection card and versions.
        Column {
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 14
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.right: parent.right
            anchors.rightMargin: 14

            NavItem {
                objectName: "navProfile"
                width: parent.width
                iconName: "person"
                text: root.tabTitle(4)
                highlighted: root.tabIndex === 4
                onTapped: if (root.shell) root.shell.openProfileTab()
            }

            Item { width: 1; height: 4 + 6 }
            // Theme tile.
            TapArea {
                id: themeTile
                objectName: "themeTile"
                width: parent.width
                implicitHeight: 40
                radius: 10
                inkEffects: true
                // Until the shell has said which theme is on, a reader still hears what the tile is for.
                label: themeText.text !== "" ? themeText.text : qsTrId("theme")
                onTapped: if (root.shell) root.shell.toggleTheme()
                Icon {
                    id: themeIcon
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    name: Theme.isLightTheme ? "light_mode" : "dark_mode"; size: 18; color: Theme.textSecondary
                }
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    id: themeText
                    textFormat: Text.PlainText
                    anchors.left: themeIcon.right
                    anchors.leftMargin: 10
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.shell ? root.shell.themeTileText : ""
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                    font.pixelSize: 13
                    color: Theme.textSecondary
                }
            }

            Item { width: 1; height: 4 + 6 }
            // Connection card.
            Rectangle {
                id: card
                objectName: "sidebarConnectionCard"
                width: parent.width
                implicitHeight: Math.max(cardDot.height, cardColumn.implicitHeight) + 20
                radius: 12
                readonly property color tint: root.connected ? Theme.successForeground
                                            : root.connecting ? Theme.warningForeground : Theme.textSecondary
                color: root.connected ? Theme.successBackground
                     : root.connecting ? Theme.warningBackground : Theme.surfaceMuted
                border.width: 1
                border.color: root.connected ? Theme.successBorder
                            : root.connecting ? Theme.warningBorder : Theme.borderMuted
                Behavior on color { ColorAnimation { duration: 200 } }
                Rectangle {
                    id: cardDot
                    anchors.left: parent.left
                    anchors.leftMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    width: 10; height: 10; radius: 5
                    color: card.tint
                }
                Column {
                    id: cardColumn
                    anchors.left: cardDot.right
                    anchors.leftMargin: 10
                    anchors.right: parent.right
                    anchors.rightMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Text {
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        textFormat: Text.PlainText
                        width: parent.width
                        text: qsTrId("serviceStatus")
                        elide: Text.ElideRight
                        horizontalAlignment: Text.AlignLeft
                        font.pixelSize: 11
                        color: Theme.textSecondary
                    }
                    Text {
                        textFormat: Text.PlainText
                        objectName: "sidebarConnectionStatus"
                        width: parent.width
                        text: root.connected ? qsTrId("connected")
                            : root.connecting ? qsTrId("connecting") : qsTrId("disconnected")
                        elide: Text.ElideRight
                        horizontalAlignment: Text.AlignLeft
                        font.pixelSize: 13; font.weight: Font.DemiBold
                        color: card.tint
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }

            Item { width: 1; height: 4 + 8 }
            // Version footer.
            Column {
                anchors.left: parent.left
                anchors.leftMargin: 6
                anchors.right: parent.right
                spacing: 2
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    textFormat: Text.PlainText
                    objectName: "sidebarVersion"
                    width: parent.width
                    text: root.shell ? root.shell.versionText : ""
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                    font.pixelSize: 10
                    color: Theme.textSubtle
                }
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    textFormat: Text.PlainText
                    objectName: "sidebarCoreVersion"
                    width: parent.width
                    text: root.shell ? root.shell.coreVersionText : ""
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                    font.pixelSize: 10
                    color: Theme.textSubtle
                }
            }
        }
    }

    // ---- Content ----
    Item {
        id: content
        anchors.left: sidebar.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        clip: true

        ShellBackground {
            objectName: "shellBackground"
            anchors.fill: parent
            duration: 30000
            still: root.pageScrolling
        }

        WindowTitleBar {
            id: topBar
            objectName: "shellTopBar"
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            window: root.Window.window
            dark: !Theme.isLightTheme
            endGap: 8
            toggleMaximize: function() { if (root.shell) root.shell.toggleMaximize(); else root.toggleWindowMaximized() }
        }

        Item {
            id: body
            anchors.top: topBar.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom

            // The tab pages visited so far, alive while shown; only the current one is visible.
            Item {
                id: tabStack
                objectName: "tabStack"
                anchors.fill: parent
                visible: root.tabsShown
                opacity: root.transitioning ? 0 : 1
                Behavior on opacity {
                    NumberAnimation { duration: 180; easing.type: Easing.Bezier; easing.bezierCurve: [0.215, 0.61, 0.355, 1.0, 1, 1] }
                }
                Repeater {
                    id: tabLoaders
                    model: 5
                    delegate: Loader {
                        anchors.fill: parent
                        visible: index === root.tabIndex
                        onLoaded: if (item && root.shell && item.hasOwnProperty("shell") && item.shell !== root.shell) item.shell = root.shell
                        PageTitle {
                            anchors.fill: parent
                            visible: parent.status === Loader.Error
                            text: root.tabTitle(index)
                        }
                    }
                    onItemAdded: root.syncTabs()
                }
            }

            // One side page over the tabs, with its header.
            Item {
                id: sideView
                objectName: "sidePageView"
                anchors.fill: parent
                visible: root.subPage !== 0 && !root.checkoutWithoutPlan

                Item {
                    id: sideHeader
                    anchors.top: parent.top
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    height: 48
                    TapArea {
                        id: sideBack
                        objectName: "sidePageBack"
                        // The first stop of the page: a reader hears it with the page's title.
                        Accessible.description: root.sidePageTitle(root.subPage)
                        anchors.left: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                        minimumSize: 48
                        radius: 24
                        inkEffects: true
                        label: qsTrId("goBack")
                        onTapped: if (root.shell) root.shell.closeSidePage()
                        Icon {
                            id: backIcon
                            anchors.centerIn: parent
                            name: "arrow_back"; size: 22
                            color: Theme.text
                            // The arrow points back in the reading direction.
                            transform: Scale { xScale: root.rtl ? -1 : 1; origin.x: backIcon.width / 2 }
                        }
                    }
                    Text {
                        textFormat: Text.PlainText
                        objectName: "sidePageTitle"
                        anchors.left: sideBack.right
                        anchors.leftMargin: 16
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.sidePageTitle(root.subPage)
                        elide: Text.ElideRight
                        horizontalAlignment: Text.AlignLeft
                        font.pixelSize: 18; font.weight: Font.Bold
                        color: Theme.text
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                }
                Loader {
                    id: sideLoader
                    objectName: "sidePageLoader"
                    anchors.top: sideHeader.bottom
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    onLoaded: if (item && root.shell && item.hasOwnProperty("shell") && item.shell !== root.shell) item.shell = root.shell
                    PageTitle {
                        anchors.fill: parent
                        visible: parent.status === Loader.Error
                        text: root.sidePageTitle(root.subPage)
                    }
                }
            }
        }
    }

    // ---- Dialogs the shell's services ask for ----
    Connections {
        target: root.shell
        ignoreUnknownSignals: true
        function onMaximizeToggleRequested() { root.toggleWindowMaximized() }
        function onChangePasswordRequested() { root.openChangePassword() }
    }
    Connections {
        target: root.shell ? root.shell.dialogs : null
        function onAdminRestartRequested(id, title, message, confirm, cancel) {
            if (!root.adminDialog)
                root.adminDialog = root.makeAdminDialog()
            const dialog = root.adminDialog
            if (!dialog)
                return
            dialog.requestId = id
            dialog.title = title
            dialog.message = message
            dialog.confirmLabel = confirm
            dialog.cancelLabel = cancel
            dialog.open()
        }
        function onUpdateRequested(id, info) {
            const dialog = root.makeDialog(root.updateDialogUrl, { "info": info, "requestId": id })
            if (!dialog)
                return
            dialog.download.connect(function(url) { if (root.shell) root.shell.openDownloadUrl(url) })
            dialog.skipped.connect(function() { if (root.shell) root.shell.dialogs.skipUpdate(dialog.requestId) })
            dialog.closed.connect(function() {
                if (root.shell)
                    root.shell.dialogs.closeUpdate(dialog.requestId)
                root.release(dialog)
            })
            dialog.open()
        }
    }

    // The administrator question and the update offer are made from their files when asked and released
    // once answered: a window that never asks keeps no dialog, and the controls module the dialogs stand on
    // is loaded only then.
    property url adminDialogUrl: "qrc:/Vabrix/Shell/AdminRequiredDialog.qml"
    property url updateDialogUrl: "qrc:/Vabrix/Shell/UpdateDialog.qml"
    property var adminDialog: null
    function makeDialog(url, properties) {
        const component = Qt.createComponent(url)
        if (component.status !== Component.Ready) {
            console.warn("[RootShellNew] dialog unavailable:", component.errorString())
            return null
        }
        return component.createObject(root, properties)
    }
    function makeAdminDialog() {
        const dialog = root.makeDialog(root.adminDialogUrl, {})
        if (!dialog)
            return null
        dialog.answered.connect(function(result) {
            if (root.shell && dialog.requestId > 0)
                root.shell.dialogs.answerAdminRestart(dialog.requestId, result === true)
            dialog.requestId = 0
            if (root.adminDialog === dialog)
                root.adminDialog = null
            root.release(dialog)
        })
        return dialog
    }

    // A dialog made for one request goes once it is done; one that closes while the shell itself is
    // being torn down goes with it.
    function release(dialog) {
        try {
            dialog.destroy(0)
        } catch (e) {
        }
    }

    function openChangePassword() {
        const component = Qt.createComponent(root.changePasswordUrl)
        if (component.status !== Component.Ready) {
            console.warn("[RootShellNew] change-password dialog unavailable:", component.errorString())
            return
        }
        const dialog = component.createObject(root, { "shell": root.shell })
        if (!dialog)
            return
        dialog.done.connect(function(changed) {
            if (root.shell)
                root.shell.onPasswordDialogDone(changed)
            root.release(dialog)
        })
        dialog.open()
    }

    component NavItem: TapArea {
        id: item
        property string iconName: "home"
        property string text: ""
        property bool highlighted: false
        property bool dot: false
        implicitHeight: 44
        radius: 12
        inkEffects: !highlighted
        label: text
        Accessible.selected: highlighted
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: item.highlighted ? Theme.colorWithOpacity(Theme.primary, Theme.isLightTheme ? 0.12 : 0.22) : "transparent"
            border.width: item.highlighted ? 1 : 0
            border.color: Theme.colorWithOpacity(Theme.primary, 0.25)
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        Icon {
            id: navIcon
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            name: item.iconName
            size: 20
            color: item.highlighted ? Theme.primary : Theme.textSecondary
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            anchors.left: navIcon.right
            anchors.leftMargin: 12
            anchors.right: navDot.visible ? navDot.left : parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignLeft
            font.pixelSize: 14
            font.weight: item.highlighted ? Font.DemiBold : Font.Normal
            color: item.highlighted ? Theme.text : Theme.textSecondary
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        Rectangle {
            id: navDot
            objectName: "navStatusDot"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            visible: item.dot
            width: 8; height: 8; radius: 4
            color: Theme.successForeground
        }
    }

    component PageTitle: Item {
        property alias text: label.text
        Text {
            id: label
            textFormat: Text.PlainText
            objectName: "pageTitleFallback"
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.margins: 24
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            font.pixelSize: 22; font.weight: Font.Bold
            color: Theme.text
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }
}
