import QtQuick
import FDUIService.Models

// A one-button prompt card (1.68 : 1, at most 420 x 250) over a mask that covers the space offered.
// Its holder gives the button the keyboard focus (focusButton, on Tab).
Item {
    id: root
    property string title
    property string message
    property string messageArgument: ""
    property string buttonTitle
    signal action()

    function focusButton(reason) {
        button.forceActiveFocus(reason)
    }

    Image {
        anchors.fill: parent
        source: Assets.image("permission_popup/mask")
        fillMode: Image.Stretch
    }

    Item {
        id: card
        objectName: "card"
        anchors.centerIn: parent
        height: Math.min(250, root.height, root.width / 1.68)
        width: height * 1.68

        Image {
            anchors.fill: parent
            source: Assets.image("permission_popup/background")
            fillMode: Image.Stretch
        }
        Text {
            id: titleText
            x: 24 - 5
            y: 8
            width: card.width - 2 * (24 - 5)
            text: Strings.text(root.title)
            font.pixelSize: 15
            font.weight: Font.DemiBold
            color: "white"
            elide: Text.ElideRight
        }
        Text {
            x: 24
            anchors.top: titleText.bottom
            anchors.topMargin: 30
            anchors.bottom: button.top
            width: card.width - 48
            wrapMode: Text.Wrap
            clip: true
            text: Strings.text(root.message, root.messageArgument)
            font.pixelSize: 15
            color: "white"
        }
        VESKButton {
            id: button
            objectName: "button"
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 24
            title: root.buttonTitle
            onAction: root.action()
        }
    }
}
