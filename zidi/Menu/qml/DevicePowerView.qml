// The battery window's content: the title row, a divider, then either the empty cell or one row
// per device (each row draws the divider below it, but for the last pid). Every text, picture,
// colour and visibility comes from the C++ side; this file only lays them out (measures in
// logical pixels).
pragma ComponentBehavior: Bound

import QtQuick
import Ferrodock.Zidi

Item {
    id: root

    required property DevicePowerListModel devices
    required property GearMenu gearMenu
    required property BatteryWindow batteryWindow
    required property string titleText
    required property string emptyText
    required property string detailText
    required property color badgeColor
    required property color hoverColor
    required property url gearNormalImage
    required property url gearHoverImage

    width: 376
    height: column.implicitHeight + 8

    Column {
        id: column
        objectName: "rows"
        x: 8
        width: root.width - 16
        spacing: 0

        TitleCell {
            width: column.width
            titleText: root.titleText
            gearMenu: root.gearMenu
            normalImage: root.gearNormalImage
            hoverImage: root.gearHoverImage
        }
        Divider {
            objectName: "divider"
            width: column.width
            spaceAbove: 0
        }
        EmptyCell {
            objectName: "emptyCell"
            visible: root.devices.count === 0
            width: column.width
            text: root.emptyText
        }
        Repeater {
            model: root.devices
            delegate: DevicePowerCell {
                id: cell
                objectName: "devicePowerCell"
                width: column.width
                detailText: root.detailText
                badgeColor: root.badgeColor
                hoverColor: root.hoverColor
                onDetailClicked: root.batteryWindow.openDeviceDetail(cell.pid)
            }
        }
    }
}
