import QtQuick
import FDUIService.Models

// The window's content once the licence is agreed. The pages (side bar, home, settings, device
// page) go in `pages`; the permission layer stays on top of them and disables them while it shows.
Item {
    id: root

    Item {
        id: pages
        objectName: "pages"
        anchors.fill: parent
        enabled: !permissionLayer.blocking

        ContentPages {
            anchors.fill: parent
        }
    }

    PermissionLayer {
        id: permissionLayer
        objectName: "permissionLayer"
    }

    Component.onCompleted: DeviceManager.refreshDevices()
}
