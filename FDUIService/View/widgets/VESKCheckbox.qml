import QtQuick
import FDUIService.Models

// A 24-point picture checkbox. The value belongs to the user: a click emits toggled with the new
// value, and the user stores it where `value` is bound from.
Item {
    id: root
    property bool value: false
    readonly property string status: tracker.status
    signal toggled(bool value)

    implicitWidth: 24
    implicitHeight: 24

    Image {
        objectName: "picture"
        anchors.fill: parent
        fillMode: Image.PreserveAspectFit
        source: Rules.checkboxImage(root.value, tracker.status)
    }

    VESKStatusPresentModifier {
        id: tracker
        enablePress: true
        cursorShape: status === "hover" ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root.toggled(!root.value)
    }
}
