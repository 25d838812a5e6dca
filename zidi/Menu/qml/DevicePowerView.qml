// The battery window's content: the title row, a divider, then either the empty cell or one row
// per device with a divider between rows. Every text, picture, colour and visibility comes from
// the C++ side; this file only lays them out (measures in logical pixels).
pragma ComponentBehavior: Bound

import QtQuick
import Ferrodock.Zidi

Item {
    id: root

    required property DevicePowerListModel devices
    required property GearMenu gearMenu
    required property MenuWindow menuWindow
    required property string titleText
    required property string emptyText
    required property string detailText
    required property color badgeColor
    required property color hoverColor
    required property url gearNormalImage
    required property url gearHoverImage

    // A one-pixel line, 8 in from either side, with space above and below.
    component Divider: Item {
        property int spaceAbove: 4
        height: spaceAbove + 1 + 4
        Rectangle {
            x: 8
            y: parent.spaceAbove
            width: parent.width - 16
            height: 1
            color: Qt.rgba(1, 1, 1, 0.18)
        }
    }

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
            delegate: Column {
                id: row
                required property string pid
                required property string name
                required property string badgeText
                required property url connectionImage
                required property url batteryImage
                required property string powerText
                required property color powerTextColor
                required property string statusText
                required property bool showDetail
                required property bool dividerBelow

                width: column.width
                spacing: 0

                DevicePowerCell {
                    objectName: "devicePowerCell"
                    width: row.width
                    pid: row.pid
                    name: row.name
                    badgeText: row.badgeText
                    connectionImage: row.connectionImage
                    batteryImage: row.batteryImage
                    powerText: row.powerText
                    powerTextColor: row.powerTextColor
                    statusText: row.statusText
                    showDetail: row.showDetail
                    detailText: root.detailText
                    badgeColor: root.badgeColor
                    hoverColor: root.hoverColor
                    onDetailClicked: root.menuWindow.openDeviceDetail(row.pid)
                }
                Divider {
                    objectName: "divider"
                    visible: row.dividerBelow
                    width: row.width
                }
            }
        }
    }
}
