import QtQuick
import FDUIService.Models

// The missing-permission notice over the whole window: a mask and, centred, the error picture
// and the explanation (608 to 720 wide, at least 300 high).
Item {
    id: root

    Image {
        anchors.fill: parent
        source: Assets.image("overlay_view/mask")
        fillMode: Image.PreserveAspectCrop
    }

    Item {
        id: notice
        objectName: "notice"
        anchors.centerIn: parent
        width: Math.max(608, Math.min(720, root.width - 32))
        height: Math.max(300, column.implicitHeight)

        Column {
            id: column
            anchors.top: parent.top
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            spacing: 20

            Image {
                objectName: "errorImage"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 120
                height: 120
                source: Assets.image("overlay_view/error")
            }
            Text {
                width: parent.width
                leftPadding: 20
                rightPadding: 20
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                text: Strings.text("premission_overlay_desc")
                font.pixelSize: 15
                color: "white"
            }
        }
    }
}
