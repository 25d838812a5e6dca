import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import FDUIService.Models

// The side bar: menu (widen/narrow), home, one entry per device, setting at the bottom. While it
// is narrow, the device entry under the pointer shows its name in a bubble to its right.
Rectangle {
    id: bar
    color: "black"
    width: sideModel.barWidth
    Behavior on width { NumberAnimation { duration: 150 } }

    property Item hoveredEntry: null

    SideBarModel {
        id: sideModel
        content: ContentModel
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 0

        SideBarOptionView {
            objectName: "menuEntry"
            icon: "icMenu"
            title: ""
            onClicked: sideModel.toggleMenu()
        }
        SideBarOptionView {
            objectName: "homeEntry"
            icon: "icHome"
            title: Strings.text("sidebar_home")
            selected: ContentModel.selectedPage === 0
            onClicked: sideModel.chooseHome()
        }
        Repeater {
            model: sideModel
            delegate: SideBarOptionView {
                required property int index
                required property var model
                icon: model.icon
                title: model.title
                selected: model.selected
                objectName: "deviceEntry" + index
                allowPopover: true
                onClicked: sideModel.chooseDevice(index)
                onHoveredChanged: {
                    if (hovered)
                        bar.hoveredEntry = this
                    else if (bar.hoveredEntry === this)
                        bar.hoveredEntry = null
                }
                Component.onDestruction: if (bar.hoveredEntry === this) bar.hoveredEntry = null
            }
        }
        Item { Layout.fillHeight: true }
        SideBarOptionView {
            objectName: "settingEntry"
            icon: "icSetting"
            title: Strings.text("sidebar_setting")
            selected: ContentModel.selectedPage === 1
            onClicked: sideModel.chooseSetting()
        }
    }

    // The name bubble: part of the window (windows cannot be placed on Wayland), taking no input.
    Item {
        id: bubble
        objectName: "nameBubble"
        readonly property Item entry: bar.hoveredEntry
        visible: entry !== null && bar.enabled
                 && sideModel.bubbleShown(entry.allowPopover, true, bar.Window.active)
        enabled: false
        width: 300
        height: 48
        x: bar.width
        y: {
            if (!entry || !bar.Window.window) return 0
            const inWindow = entry.mapToItem(null, 0, 0).y
            return sideModel.bubbleY(inWindow, bar.Window.window.height) - (inWindow - entry.mapToItem(bar, 0, 0).y)
        }
        z: 10

        Rectangle {
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: name.implicitWidth + 24
            height: name.implicitHeight + 24
            color: Qt.rgba(0, 0, 0, 0.5)
            border.color: "white"
            border.width: 1
            Text {
                id: name
                anchors.centerIn: parent
                text: bubble.entry ? bubble.entry.title : ""
                color: "white"
                font.pixelSize: 14
            }
        }
    }
}
