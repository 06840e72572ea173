import QtQuick
import QtQuick.Shapes

// The spinner's arc, made by Spinner.qml the first time that spinner shows. A shape rather than a Canvas:
// the software renderer's Canvas keeps a painter of its own that Qt 6.4 never frees, and the arc needs
// nothing a shape cannot draw.
Shape {
    id: arc
    property Item spinner: null

    ShapePath {
        strokeWidth: 2
        strokeColor: arc.spinner ? arc.spinner.color : "transparent"
        fillColor: "transparent"
        capStyle: ShapePath.RoundCap
        PathAngleArc {
            centerX: arc.width / 2
            centerY: arc.height / 2
            radiusX: Math.max(0, arc.width / 2 - 2)
            radiusY: Math.max(0, arc.height / 2 - 2)
            startAngle: 0
            sweepAngle: 252
        }
    }
}
