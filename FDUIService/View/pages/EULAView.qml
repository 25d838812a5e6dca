import QtQuick
import FDUIService.Models

// The licence screen: a 4:3 card (at most 800 x 600 inside a margin of 32) with the welcome line,
// the logo, the title, the licence text and the two answers, enabled once the text was read to
// its end. The licence text has the keyboard focus from the start; Tab goes on to the answers once
// they are enabled.
FocusScope {
    id: root
    focus: true
    property bool isFinished: false
    // The key of the licence text.
    property string contentKey: "eula_content"

    Item {
        id: area
        objectName: "cardArea"
        anchors.centerIn: parent
        width: Math.max(0, Math.min(800, root.width - 64))
        height: Math.max(0, Math.min(600, root.height - 64))

        Image {
            anchors.fill: parent
            source: Assets.image("eula_background")
            fillMode: Image.PreserveAspectFit
        }

        Item {
            id: card
            objectName: "card"
            readonly property real unit: Math.min(area.width / 4, area.height / 3)
            anchors.centerIn: parent
            width: unit * 4
            height: unit * 3

            Text {
                id: welcome
                x: 36
                y: 44
                width: card.width - 72
                text: Strings.text("eula_wlecome")
                font.pixelSize: 15
                color: "white"
            }
            Image {
                id: logo
                objectName: "logo"
                x: 36
                anchors.top: welcome.bottom
                width: 236
                height: 29
                source: Assets.image("logo_text")
            }
            Text {
                id: title
                x: 36
                anchors.top: logo.bottom
                anchors.topMargin: 32
                width: card.width - 72
                text: Strings.text("eula_title")
                font.pixelSize: 15
                color: "white"
            }
            VESKScrollView {
                id: licence
                objectName: "licence"
                x: 36
                anchors.top: title.bottom
                anchors.topMargin: 12
                anchors.bottom: buttons.top
                anchors.bottomMargin: 32
                width: card.width - 72
                focus: true
                content: root.contentKey
                fontPixelSize: 14
                textColor: Assets.color("eula_content")
                onIsFinishedChanged: if (isFinished) root.isFinished = true
            }
            Row {
                id: buttons
                objectName: "buttons"
                anchors.right: parent.right
                anchors.rightMargin: 36 - 12
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 24
                spacing: 20
                VESKButton {
                    objectName: "agree"
                    title: "eula_agree"
                    isDisabled: !root.isFinished
                    onAction: PermissionManager.agreeEULA()
                }
                VESKButton {
                    objectName: "disagree"
                    title: "eula_disagree"
                    isDisabled: !root.isFinished
                    onAction: PermissionManager.disagreeEULA()
                }
            }
        }
    }
}
