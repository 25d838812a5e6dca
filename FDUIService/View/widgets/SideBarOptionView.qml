import QtQuick
import FDUIService.Models

// One side bar entry: a 48×48 icon and its title, 48 high, highlighted while pointed at or chosen.
Item {
    id: entry
    property string icon
    property string title
    property bool allowPopover: false
    property bool selected: false
    readonly property bool hovered: pointer.containsMouse
    signal clicked()

    implicitWidth: parent ? parent.width : 48
    implicitHeight: 48
    height: 48
    width: parent ? parent.width : 48
    clip: true

    Row {
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12
        Image {
            width: 48
            height: 48
            source: Assets.image(entry.icon)
            fillMode: Image.Stretch
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, 280 - 48 - 12)
            text: entry.title
            color: "white"
            font.pixelSize: 12
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
    Rectangle {
        anchors.fill: parent
        color: (entry.hovered || entry.selected) ? Qt.rgba(1, 1, 1, 0.15) : "transparent"
    }
    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        onClicked: entry.clicked()
    }
}
