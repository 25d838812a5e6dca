// A one-pixel line, 8 in from either side, with space above and below.
import QtQuick

Item {
    id: divider

    property int spaceAbove: 4

    height: spaceAbove + 1 + 4

    Rectangle {
        x: 8
        y: divider.spaceAbove
        width: divider.width - 16
        height: 1
        color: Qt.rgba(1, 1, 1, 0.18)
    }
}
