import QtQuick
import QtWebEngine
import Ferrodock.UIService
import Ferrodock.UIService.Web

// The selected device's web page. Loads when the content model asks (a new address, or the user
// picked the device again), never on a mere resize. The host decides navigations, new windows
// and script messages; permissions and downloads are refused.
Item {
    id: root

    DeviceWebHost {
        id: host
        view: view
    }

    WebEngineView {
        id: view
        objectName: "deviceWebView"
        anchors.fill: parent
        profile: host.profile
        webChannel: host.channel
        backgroundColor: "black"
        // A script's window.open without a click is refused by the engine itself: every request
        // that reaches the host makes a window, and a burst of dropped ones held later pages up.
        settings.javascriptCanOpenWindows: false
        Component.onCompleted: url = ContentModel.pageUrl

        onUrlChanged: host.bridge.pageCommitted(url)
        onLoadingChanged: (info) => {
            if (info.status === WebEngineView.LoadStartedStatus)
                host.bridge.pageCommitted(view.url)
        }
        onNavigationRequested: (request) => {
            if (!host.bridge.navigationRequested(request.url, request.isMainFrame))
                request.reject()
        }
        onNewWindowRequested: (request) =>
            host.bridge.newWindowRequested(request.requestedUrl, request.userInitiated)
        onFeaturePermissionRequested: (securityOrigin, feature) =>
            view.grantFeaturePermission(securityOrigin, feature, false)
    }

    Connections {
        target: host.bridge
        function onRunScript(script) {
            view.runJavaScript(script, function (result) { host.bridge.scriptFinished(result) })
        }
    }
    Connections {
        target: ContentModel
        function onPageLoadRequested(url) {
            if (String(view.url) === url)
                view.reload()
            else
                view.url = url
        }
    }
    Connections {
        target: host.profile
        function onDownloadRequested(download) { download.cancel() }
    }
}
