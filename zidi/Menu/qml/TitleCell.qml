// The title row: the product name on the left, the gear button (which opens the gear menu) on
// the right; 32 high.
import QtQuick
import Ferrodock.Zidi

Item {
    id: cell

    required property string titleText
    required property GearMenu gearMenu
    required property url normalImage
    required property url hoverImage
    readonly property bool isHover: gearArea.containsMouse

    implicitHeight: 32

    Text {
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        text: cell.titleText
        font.pixelSize: 12
        color: "white"
    }

    Item {
        id: gear
        objectName: "gearButton"
        width: 32
        height: 32
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter

        Image {
            anchors.fill: parent
            source: cell.isHover ? cell.hoverImage : cell.normalImage
            fillMode: Image.PreserveAspectFit
            mipmap: true
        }
        MouseArea {
            id: gearArea
            anchors.fill: parent
            hoverEnabled: true
            onClicked: {
                const corner = gear.mapToGlobal(0, gear.height)
                cell.gearMenu.popup(corner.x, corner.y)
            }
        }
    }
}
