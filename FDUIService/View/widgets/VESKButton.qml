import QtQuick
import FDUIService.Models

// Push button: a localised title over three background slices that follow the button's state
// (disable, press, hover, normal). 32 high, at least 136 wide. Enabled, it is in the Tab chain;
// with the keyboard focus it shows a ring, and Return, Enter or Space press it.
Item {
    id: root
    property string title
    property string titleArgument: ""
    property bool isDisabled: false
    signal action()

    // A disabled button can neither hold nor take the keyboard focus.
    enabled: !isDisabled
    activeFocusOnTab: !isDisabled
    Keys.onPressed: (event) => {
        if (root.isDisabled || event.isAutoRepeat || !Rules.isPressKey(event.key, event.modifiers))
            return
        event.accepted = true
        root.action()
    }

    readonly property string stateName: Rules.buttonStateName(isDisabled, area.pressed, area.containsMouse)

    implicitWidth: Rules.buttonWidth(label.implicitWidth)
    implicitHeight: 32

    Row {
        anchors.fill: parent
        Image {
            width: 16
            height: parent.height
            source: Rules.buttonImage(root.stateName, "left")
        }
        Image {
            width: parent.width - 32
            height: parent.height
            source: Rules.buttonImage(root.stateName, "middle")
        }
        Image {
            width: 16
            height: parent.height
            source: Rules.buttonImage(root.stateName, "right")
        }
    }

    Text {
        id: label
        objectName: "title"
        anchors.centerIn: parent
        text: Strings.text(root.title, root.titleArgument)
        font.pixelSize: 15
        color: root.isDisabled ? Assets.color("button_disabled") : "white"
    }

    Rectangle {
        objectName: "focusRing"
        anchors.fill: parent
        anchors.margins: -3
        radius: 4
        color: "transparent"
        border.color: "white"
        border.width: 1
        visible: root.activeFocus
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        enabled: !root.isDisabled
        cursorShape: Qt.PointingHandCursor
        onClicked: root.action()
    }
}
