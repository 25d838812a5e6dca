import QtQuick
import QtQuick.Window
import Ferrodock.UIService

// FDUIService's window: the licence screen until it is agreed, then the content view.
Window {
    id: window
    objectName: "mainWindow"
    width: 1280
    height: 680
    minimumWidth: 640
    minimumHeight: 680
    color: "black"
    title: "Ferrodock"

    Loader {
        objectName: "screen"
        anchors.fill: parent
        focus: true  // the loaded screen's own focus (the licence text) counts
        sourceComponent: PermissionManager.eulaAgreed ? contentScreen : licenceScreen
    }
    Component {
        id: licenceScreen
        EULAView {}
    }
    Component {
        id: contentScreen
        ContentView {}
    }

    // "Quit Ferrodock"
    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: Qt.quit()
    }
}
