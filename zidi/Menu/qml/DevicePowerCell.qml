// One device's row, the delegate of the list model: name, connection badge, battery picture and
// percentage, status line and the link to the device's page, then the divider below. The badge
// and the battery line fade in and out with showDetail.
import QtQuick

Column {
    id: cell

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
    required property string detailText
    required property color badgeColor
    required property color hoverColor
    readonly property bool hoverCheckDetail: linkArea.containsMouse

    signal detailClicked()

    spacing: 0

    Item {
        width: cell.width
        implicitHeight: content.implicitHeight + 2

        Column {
            id: content
            x: 16
            width: cell.width - 32
            spacing: 0

            Item {
                width: content.width
                height: 10 + 40
                Text {
                    objectName: "name"
                    y: 10
                    width: parent.width
                    height: 40
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    text: cell.name
                    font.pixelSize: 15
                    color: "white"
                }
            }

            Item {
                objectName: "badge"
                width: badge.width
                height: 5 + badge.height
                opacity: cell.showDetail ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 350; easing.type: Easing.InOutQuad } }
                Rectangle {
                    id: badge
                    y: 5
                    width: badgeRow.implicitWidth + 10
                    height: badgeRow.implicitHeight + 10
                    color: cell.badgeColor
                    Row {
                        id: badgeRow
                        x: 5
                        y: 5
                        spacing: 10
                        Image {
                            width: 16
                            height: 16
                            anchors.verticalCenter: parent.verticalCenter
                            source: cell.connectionImage
                            fillMode: Image.Stretch
                            mipmap: true
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: cell.badgeText
                            font.pixelSize: 12
                            color: "white"
                        }
                    }
                }
            }

            Item {
                objectName: "batteryLine"
                width: 8 + batteryRow.implicitWidth
                height: 14 + batteryRow.implicitHeight
                opacity: cell.showDetail ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 350; easing.type: Easing.InOutQuad } }
                Row {
                    id: batteryRow
                    x: 8
                    y: 14
                    spacing: 5
                    Image {
                        width: 36
                        height: 32
                        anchors.verticalCenter: parent.verticalCenter
                        source: cell.batteryImage
                        fillMode: Image.PreserveAspectFit
                        mipmap: true
                    }
                    Text {
                        objectName: "powerText"
                        anchors.verticalCenter: parent.verticalCenter
                        text: cell.powerText
                        font.pixelSize: 20
                        font.weight: Font.Light
                        color: cell.powerTextColor
                    }
                }
            }

            Item {
                width: content.width
                height: 4 + 32
                Text {
                    objectName: "status"
                    y: 4
                    width: parent.width
                    height: 32
                    verticalAlignment: Text.AlignTop
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    text: cell.statusText
                    font.pixelSize: 12
                    color: "white"
                }
            }

            // The link sits at the row's trailing edge and reaches 8 into the row's right padding.
            Item {
                width: content.width
                height: 2 + link.height
                Item {
                    id: link
                    objectName: "detailLink"
                    x: parent.width + 8 - width
                    y: 2
                    width: 8 + linkRow.implicitWidth + 8
                    height: 6 + linkRow.implicitHeight + 8
                    Row {
                        id: linkRow
                        x: 8
                        y: 6
                        spacing: 12
                        Text {
                            id: linkText
                            anchors.verticalCenter: parent.verticalCenter
                            text: cell.detailText
                            font.pixelSize: 12
                            font.underline: true
                            color: cell.hoverCheckDetail ? cell.hoverColor : "white"
                        }
                        TriangleShape {
                            width: 10
                            height: 12
                            anchors.verticalCenter: parent.verticalCenter
                            fillColor: linkText.color
                        }
                    }
                    MouseArea {
                        id: linkArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: cell.detailClicked()
                    }
                }
            }
        }
    }

    Divider {
        objectName: "divider"
        visible: cell.dividerBelow
        width: cell.width
    }
}
