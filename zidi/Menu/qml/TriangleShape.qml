// A triangle with a vertical left side and its tip at the right, at mid-height.
import QtQuick
import QtQuick.Shapes

Shape {
    id: shape

    property color fillColor: "white"

    antialiasing: true

    ShapePath {
        fillColor: shape.fillColor
        strokeColor: "transparent"
        strokeWidth: 0
        startX: 0
        startY: shape.height
        PathLine { x: 0; y: 0 }
        PathLine { x: shape.width; y: shape.height / 2 }
        PathLine { x: 0; y: shape.height }
    }
}
