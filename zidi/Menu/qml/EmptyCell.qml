// Shown instead of the rows while no device is listed.
import QtQuick

Item {
    id: cell

    property string text

    implicitHeight: label.implicitHeight + 65 + 65

    Text {
        id: label
        x: 16
        y: 65
        width: cell.width - 32
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: cell.text
        color: "white"
    }
}
