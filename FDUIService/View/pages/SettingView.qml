import QtQuick
import QtQuick.Layouts
import FDUIService.Models

// The settings page: the diagnostics heading, the log switch with its information icon (whose
// description box shows only while the pointer is over it) and the export button, then a divider.
// It carries the consent dialog, placed over the whole window.
Item {
    id: root
    implicitWidth: 592
    implicitHeight: 680
    clip: true

    // The page itself: never narrower than 592; a narrower place clips it.
    Item {
        id: page
        objectName: "settingPage"
        width: Math.max(592, root.width)
        height: root.height

        Image {
            anchors.fill: parent
            source: Assets.image("home_bg")
            fillMode: Image.PreserveAspectCrop
            horizontalAlignment: Image.AlignHCenter
            verticalAlignment: Image.AlignVCenter
        }

        // The whole page is its shape: clicks and the wheel stop here.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onWheel: (wheel) => { wheel.accepted = true }
        }

        Column {
            id: stack
            x: 64
            width: page.width - 128
            spacing: 0

            // Heading area: a 137-high box with the layers at its bottom, then 8 below.
            Item {
                width: stack.width
                height: 137 + 8

                Item {
                    id: layers
                    width: stack.width
                    height: Math.max(headingLayer.height, descriptionBox.height)
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 8

                    Item {
                        id: headingLayer
                        width: heading.implicitWidth
                        height: heading.implicitHeight + 16
                        anchors.verticalCenter: parent.verticalCenter

                        Text {
                            id: heading
                            objectName: "heading"
                            text: Strings.text("app_diagnostics")
                            font.pixelSize: 15
                            font.bold: true
                            color: Assets.color("pressed")
                        }
                    }

                    Rectangle {
                        id: descriptionBox
                        objectName: "descriptionBox"
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(308, description.implicitWidth + 24)
                        height: description.implicitHeight + 24
                        color: "black"
                        border.color: "white"
                        border.width: 1
                        opacity: SettingsModel.infoHovered ? 1 : 0
                        visible: opacity > 0

                        Text {
                            id: description
                            x: 12
                            y: 12
                            width: Math.min(implicitWidth, 308 - 24)
                            text: Strings.text("record_log_dep")
                            font.pixelSize: 14
                            color: "white"
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignLeft
                        }
                    }
                }
            }

            // The switch row: 24 high, 32 below.
            Item {
                width: stack.width
                height: 24 + 32

                RowLayout {
                    width: parent.width
                    height: 24
                    spacing: 16

                    VESKCheckbox {
                        objectName: "logSwitch"
                        Layout.alignment: Qt.AlignVCenter
                        value: SettingsModel.enableLog
                        onToggled: (on) => { SettingsModel.enableLog = on }
                    }

                    Text {
                        objectName: "logSwitchLabel"
                        Layout.alignment: Qt.AlignVCenter
                        text: Strings.text("record_log")
                        font.pixelSize: 15
                        color: "white"
                    }

                    Image {
                        objectName: "infoIcon"
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                        Layout.alignment: Qt.AlignVCenter
                        source: Assets.image(SettingsModel.infoImage)

                        VESKStatusPresentModifier {
                            enablePress: false
                            onStatusChanged: SettingsModel.infoHovered = (status === "hover")
                        }
                    }

                    Item { Layout.fillWidth: true }

                    VESKButton {
                        objectName: "exportButton"
                        Layout.alignment: Qt.AlignVCenter
                        title: "generate_log_data"
                        isDisabled: !SettingsModel.exportEnabled
                        onAction: SettingsModel.generateLogData()
                    }
                }
            }

            Rectangle {
                objectName: "divider"
                width: stack.width
                height: 1
                color: Assets.color("divider")
            }

            // A failed export is shown as well as logged.
            Text {
                objectName: "exportFailed"
                visible: SettingsModel.exportFailed
                topPadding: 16
                width: stack.width
                wrapMode: Text.Wrap
                text: Strings.text("log_export_failed")
                font.pixelSize: 14
                color: "white"
            }
        }
    }

    EnableLogDialog {
        parent: root.Window.window ? root.Window.window.contentItem : root
        anchors.fill: parent
        z: 1000
    }
}
