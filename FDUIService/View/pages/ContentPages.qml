import QtQuick
import QtQuick.Window
import FDUIService.Models

// The side bar and the content area (home, settings or the device's web page), with the side bar
// as a drawer over the content while the window is narrower than 840. The row's side bar keeps
// its width when it gives way to the drawer.
Item {
    id: root
    objectName: "contentPages"

    readonly property bool drawer: ContentModel.showSidebarAsDrawer
    readonly property int page: ContentModel.selectedPage  // 0 home, 1 setting, 2 device

    // The window's width (-1 without a window, which leaves the state as it is).
    readonly property real windowWidth: root.Window.window ? root.Window.window.width : -1
    onWindowWidthChanged: if (windowWidth >= 0) ContentModel.updateDrawerWidth(windowWidth)

    Row {
        anchors.fill: parent
        spacing: 0

        SideBarView {
            id: rowBar
            objectName: "rowSideBar"
            height: parent.height
            z: 1
            opacity: root.drawer ? 0 : 1
            enabled: !root.drawer
        }

        Item {
            id: area
            objectName: "contentArea"
            width: parent.width - rowBar.width
            height: parent.height
            clip: true

            HomeView {
                objectName: "homeView"
                visible: root.page === 0
                width: Math.max(592, area.width)
                height: area.height
            }
            Loader {
                objectName: "settingView"
                anchors.fill: parent
                active: root.page === 1
                source: active ? Qt.resolvedUrl("SettingView.qml") : ""
            }
            // The web view (and with it the web engine's processes) is made when a device page
            // first shows. It then stays alive off the device page, without width and hidden (the
            // engine's view keeps drawing its last size otherwise), so a page keeps its state
            // and the next choice reuses it.
            Loader {
                objectName: "webView"
                x: 0
                visible: root.page === 2
                width: root.page === 2 ? area.width : 0
                height: area.height
                active: ContentModel.webViewAvailable && ContentModel.webViewWanted
                source: active ? Qt.resolvedUrl("VESKWebView.qml") : ""
            }
        }
    }

    SideBarView {
        id: drawerBar
        objectName: "drawerSideBar"
        anchors.left: parent.left
        height: parent.height
        visible: root.drawer
        enabled: root.drawer
    }
}
