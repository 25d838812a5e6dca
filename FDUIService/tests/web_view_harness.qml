import QtQuick
import QtQuick.Window
import Ferrodock.UIService

// The device web view alone in a window, as the content view shows it on the device page.
Window {
    width: 1000
    height: 640
    visible: true
    color: "black"
    property var content: ContentModel

    Loader {
        anchors.fill: parent
        source: webViewQml
    }
}
