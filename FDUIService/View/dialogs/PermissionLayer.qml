import QtQuick
import FDUIService.Models

// What covers the content once the licence is agreed: the overlay while a permission is missing,
// else the screen-recording prompt while it is requested, else nothing. While it shows it takes
// every click, wheel turn and key (Tab included) away from what lies below; hidden, it is
// invisible and disabled. Tab gives the prompt's button the keyboard focus.
FocusScope {
    id: root
    readonly property string shown: PermissionManager.permissionLayer
    readonly property bool blocking: shown !== "none"

    anchors.fill: parent
    visible: blocking
    enabled: blocking
    onBlockingChanged: if (blocking) forceActiveFocus()
    Component.onCompleted: if (blocking) forceActiveFocus()
    Keys.onPressed: (event) => {
        event.accepted = true
        if (root.shown === "popup" && (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab))
            popup.focusButton(event.key === Qt.Key_Tab ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => { wheel.accepted = true }
    }

    VESKOverlay {
        objectName: "overlay"
        anchors.fill: parent
        visible: root.shown === "overlay"
    }

    PopupView {
        id: popup
        objectName: "popup"
        anchors.fill: parent
        visible: root.shown === "popup"
        title: "permission_title"
        message: "%@_permission_message"
        messageArgument: "Screen Recording"
        buttonTitle: "permission_gosetting"
        onAction: PermissionManager.openScreenRecordingSettings()
    }
}
