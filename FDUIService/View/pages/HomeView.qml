import QtQuick
import QtQuick.Layouts
import FDUIService.Models

// The home page: picture, the application's name and version, and the connected devices by name.
Item {
    id: home
    clip: true

    Image {
        anchors.fill: parent
        source: Assets.image("home_bg")
        fillMode: Image.PreserveAspectCrop
    }

    ColumnLayout {
        anchors.top: parent.top
        anchors.topMargin: 68
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 0

        Image {
            objectName: "homeImage"
            Layout.preferredWidth: 686
            Layout.preferredHeight: 400
            Layout.alignment: Qt.AlignHCenter
            source: Assets.image("home_image")
            fillMode: Image.PreserveAspectFit
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 68
            spacing: 48

            Text {
                objectName: "homeTitle"
                topPadding: 18
                text: ContentModel.homeTitle(Strings.text("%@_app_version", "Ferrodock Zidi"))
                color: "white"
                font.pixelSize: 15
                font.bold: true
            }
            Column {
                objectName: "homeDevices"
                visible: ContentModel.deviceCount > 0
                leftPadding: 15
                spacing: 0
                Text {
                    bottomPadding: 12
                    text: Strings.text(ContentModel.homeCaptionKey)
                    color: "white"
                    font.pixelSize: 15
                    font.bold: true
                }
                Repeater {
                    model: ContentModel.homeDeviceLines
                    delegate: Text {
                        required property string modelData
                        text: modelData
                        color: "white"
                        font.pixelSize: 12
                    }
                }
            }
        }
    }
}
