import QtQuick

// Tracks the pointer over its parent: "hover" while inside, "normal" outside, and with
// enablePress "pressed" while the button is held ("normal" again on release, even inside).
MouseArea {
    id: root
    property string status: "normal"
    property bool enablePress: false

    anchors.fill: parent
    hoverEnabled: true
    acceptedButtons: enablePress ? Qt.LeftButton : Qt.NoButton
    onEntered: status = "hover"
    onExited: status = "normal"
    onPressedChanged: {
        if (enablePress)
            status = pressed ? "pressed" : "normal"
    }
}
