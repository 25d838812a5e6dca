import QtQuick
import FDUIService.Models

// A long localised text, read-only and selectable, with a thin scroller (a 2-point track and a
// 6-point slanted knob). Sets isFinished once the end of the text has been in view (a text that
// fits counts at once); nothing sets it back. With nothing to scroll the scroller hides and the
// wheel does nothing, not even for what lies behind. With the keyboard focus (a click in the text,
// or Tab while there is something to scroll) the arrows, Page Up and Down, Home and End (Ctrl too)
// scroll it, and Ctrl+C copies the selection.
FocusScope {
    id: root
    property string content
    property int fontPixelSize: 14
    property color textColor: "white"
    property bool isFinished: false
    readonly property bool scrollable: Rules.scrollerEnabled(flick.contentHeight, flick.height)
    readonly property alias contentY: flick.contentY
    readonly property alias contentHeight: flick.contentHeight

    function checkScrolledToEnd() {
        if (!isFinished && Rules.scrolledToEnd(flick.contentHeight, flick.contentY, flick.height))
            isFinished = true
    }
    // Scrolls to the end (tests).
    function scrollToEnd() {
        flick.contentY = Math.max(0, flick.contentHeight - flick.height)
    }
    // The view itself takes the keys, never the text: a focused text edit would keep the
    // application's shortcuts (Ctrl+Q) from working.
    activeFocusOnTab: scrollable
    Keys.onPressed: (event) => {
        if (event.matches(StandardKey.Copy)) {
            event.accepted = true
            text.copy()
            return
        }
        const y = Rules.scrollTarget(event.key, event.modifiers, flick.contentY, flick.contentHeight, flick.height,
                                     text.font.pixelSize * 1.5)
        if (y < 0)
            return
        event.accepted = true
        flick.contentY = y
    }

    Flickable {
        id: flick
        objectName: "flickable"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: text.implicitHeight
        interactive: root.scrollable
        boundsBehavior: Flickable.StopAtBounds
        onContentYChanged: root.checkScrolledToEnd()
        onHeightChanged: root.checkScrolledToEnd()
        onContentHeightChanged: root.checkScrolledToEnd()

        TextEdit {
            id: text
            objectName: "text"
            activeFocusOnPress: false
            persistentSelection: true
            width: flick.width - 12
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            text: Strings.text(root.content)
            font.pixelSize: root.fontPixelSize
            color: root.textColor
            selectionColor: "#5a5a60"
        }
    }

    // Swallows the wheel while nothing scrolls.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        enabled: !root.scrollable
        onWheel: (wheel) => { wheel.accepted = true }
    }

    Item {
        id: scroller
        objectName: "scroller"
        visible: root.scrollable
        x: root.width - 6
        width: 6
        height: root.height

        Rectangle {
            x: 2
            y: 6
            width: 2
            height: Math.max(0, parent.height - 12)
            color: Assets.color("scroller_path")
        }

        Canvas {
            id: knob
            width: 6
            y: flick.visibleArea.yPosition * scroller.height
            height: Math.max(12, flick.visibleArea.heightRatio * scroller.height)
            onHeightChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.fillStyle = "white"
                ctx.beginPath()
                ctx.moveTo(0, 0)
                ctx.lineTo(0, height - 6)
                ctx.lineTo(6, height)
                ctx.lineTo(6, 6)
                ctx.closePath()
                ctx.fill()
            }

            MouseArea {
                anchors.fill: parent
                anchors.leftMargin: -4
                property real grabY: 0
                onPressed: (mouse) => { grabY = mouse.y }
                onPositionChanged: (mouse) => {
                    const top = knob.y + mouse.y - grabY
                    const room = Math.max(1, scroller.height - knob.height)
                    const fraction = Math.max(0, Math.min(1, top / room))
                    flick.contentY = fraction * Math.max(0, flick.contentHeight - flick.height)
                }
            }
        }
    }
}
