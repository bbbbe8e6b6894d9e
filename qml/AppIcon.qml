import QtQuick
import QtQuick.Shapes

// Line icons on a 24-unit grid, chosen by key and scaled to `size`. Dots are 0.01-unit segments that the
// round caps turn into dots; keys ending in "Fill" are closed outlines meant to be drawn filled.
Item {
    id: root

    required property string name
    property color color: Theme.contentPrimary
    property real size: 22
    property real strokeWidth: 1.8
    property bool filled: false
    readonly property var paths: ({
        "house": "M4 10.5 L12 4 L20 10.5 V19 A1.5 1.5 0 0 1 18.5 20.5 H5.5 A1.5 1.5 0 0 1 4 19 Z M10 20.5 V15 H14 V20.5",
        "radioTower": "M10.5 9 a1.5 1.5 0 1 0 3 0 a1.5 1.5 0 1 0 -3 0 M12 10.5 L8.5 20.5 M12 10.5 L15.5 20.5 M9.6 17 H14.4 M8.3 5.8 A4.6 4.6 0 0 0 8.3 12.2 M15.7 5.8 A4.6 4.6 0 0 1 15.7 12.2 M5.6 3.4 A8 8 0 0 0 5.6 14.6 M18.4 3.4 A8 8 0 0 1 18.4 14.6",
        "monitorPlay": "M4.5 4 H19.5 A1.5 1.5 0 0 1 21 5.5 V15.5 A1.5 1.5 0 0 1 19.5 17 H4.5 A1.5 1.5 0 0 1 3 15.5 V5.5 A1.5 1.5 0 0 1 4.5 4 Z M12 17 V20.5 M8 20.5 H16 M10.5 8 L14.5 10.5 L10.5 13 Z",
        "settings": "M10.13 5.46 L10.44 3.14 L13.56 3.14 L13.87 5.46 A6.8 6.8 0 0 1 16.72 7.11 L18.89 6.21 L20.46 8.92 L18.60 10.35 A6.8 6.8 0 0 1 18.60 13.65 L20.46 15.08 L18.89 17.79 L16.72 16.89 A6.8 6.8 0 0 1 13.87 18.54 L13.56 20.86 L10.44 20.86 L10.13 18.54 A6.8 6.8 0 0 1 7.28 16.89 L5.11 17.79 L3.54 15.08 L5.40 13.65 A6.8 6.8 0 0 1 5.40 10.35 L3.54 8.92 L5.11 6.21 L7.28 7.11 A6.8 6.8 0 0 1 10.13 5.46 Z M9 12 a3 3 0 1 0 6 0 a3 3 0 1 0 -6 0",
        "home": "M3.5 11 L12 4 L20.5 11 M6 9.2 V20 H18 V9.2 M10.5 20 V16 H13.5 V20",
        "eye": "M2.5 12 C5 7.2 8.4 5 12 5 C15.6 5 19 7.2 21.5 12 C19 16.8 15.6 19 12 19 C8.4 19 5 16.8 2.5 12 Z M9 12 a3 3 0 1 0 6 0 a3 3 0 1 0 -6 0",
        "sliders": "M4 8 H12.8 M17.2 8 H20 M4 16 H6.8 M11.2 16 H20 M12.8 8 a2.2 2.2 0 1 0 4.4 0 a2.2 2.2 0 1 0 -4.4 0 M6.8 16 a2.2 2.2 0 1 0 4.4 0 a2.2 2.2 0 1 0 -4.4 0",
        "copy": "M10 8.5 H18.5 A1.5 1.5 0 0 1 20 10 V18.5 A1.5 1.5 0 0 1 18.5 20 H10 A1.5 1.5 0 0 1 8.5 18.5 V10 A1.5 1.5 0 0 1 10 8.5 Z M15.5 8.5 V5.5 A1.5 1.5 0 0 0 14 4 H5.5 A1.5 1.5 0 0 0 4 5.5 V14 A1.5 1.5 0 0 0 5.5 15.5 H8.5",
        "expand": "M4 9 V4 H9 M15 4 H20 V9 M20 15 V20 H15 M9 20 H4 V15",
        "collapse": "M9 4 V9 H4 M15 4 V9 H20 M20 15 H15 V20 M4 15 H9 V20",
        "users": "M5.5 7.5 a3.5 3.5 0 1 0 7 0 a3.5 3.5 0 1 0 -7 0 M2.5 20 C2.5 16.4 5.4 14 9 14 C12.6 14 15.5 16.4 15.5 20 M15.5 4.3 A3.5 3.5 0 0 1 15.5 10.7 M17.5 14.2 C19.9 14.9 21.5 17 21.5 20",
        "check": "M5 12.5 L10 17.5 L19 7",
        "alert": "M12 4.4 L21.2 19.8 H2.8 Z M12 10 V14.3 M12 17.2 h0.01",
        "chevronDown": "M6 9 L12 15 L18 9",
        "plus": "M12 5 V19 M5 12 H19",
        "minus": "M5 12 H19",
        "close": "M6 6 L18 18 M18 6 L6 18",
        "server": "M5.5 4 H18.5 A1.5 1.5 0 0 1 20 5.5 V9.5 A1.5 1.5 0 0 1 18.5 11 H5.5 A1.5 1.5 0 0 1 4 9.5 V5.5 A1.5 1.5 0 0 1 5.5 4 Z M5.5 13 H18.5 A1.5 1.5 0 0 1 20 14.5 V18.5 A1.5 1.5 0 0 1 18.5 20 H5.5 A1.5 1.5 0 0 1 4 18.5 V14.5 A1.5 1.5 0 0 1 5.5 13 Z M7.5 7.5 h0.01 M7.5 16.5 h0.01",
        "activity": "M3 12 H7.5 L10 6 L14 19 L16.5 12 H21",
        "monitor": "M4.5 4 H19.5 A1.5 1.5 0 0 1 21 5.5 V15.5 A1.5 1.5 0 0 1 19.5 17 H4.5 A1.5 1.5 0 0 1 3 15.5 V5.5 A1.5 1.5 0 0 1 4.5 4 Z M12 17 V20.5 M8 20.5 H16",
        "power": "M12 3.5 V11.5 M7.2 6.5 A7.5 7.5 0 1 0 16.8 6.5",
        "stopFill": "M7.5 6 H16.5 A1.5 1.5 0 0 1 18 7.5 V16.5 A1.5 1.5 0 0 1 16.5 18 H7.5 A1.5 1.5 0 0 1 6 16.5 V7.5 A1.5 1.5 0 0 1 7.5 6 Z",
        "playFill": "M9 6.6 L18 12 L9 17.4 Z",
        "link": "M10 14 A3.5 3.5 0 0 0 15 14 L18.5 10.5 A3.5 3.5 0 0 0 13.5 5.5 L12.3 6.7 M14 10 A3.5 3.5 0 0 0 9 10 L5.5 13.5 A3.5 3.5 0 0 0 10.5 18.5 L11.7 17.3",
        "hash": "M9.5 4 L7.5 20 M16.5 4 L14.5 20 M4.5 9 H20 M4 15 H19.5",
        "sun": "M8.5 12 a3.5 3.5 0 1 0 7 0 a3.5 3.5 0 1 0 -7 0 M12 2.8 V4.6 M12 19.4 V21.2 M2.8 12 H4.6 M19.4 12 H21.2 M5.5 5.5 L6.8 6.8 M17.2 17.2 L18.5 18.5 M5.5 18.5 L6.8 17.2 M17.2 6.8 L18.5 5.5",
        "terminal": "M4.5 4 H19.5 A1.5 1.5 0 0 1 21 5.5 V18.5 A1.5 1.5 0 0 1 19.5 20 H4.5 A1.5 1.5 0 0 1 3 18.5 V5.5 A1.5 1.5 0 0 1 4.5 4 Z M7 9 L10 12 L7 15 M12 15 H17",
        "arrowRight": "M4 12 H20 M14 6 L20 12 L14 18",
        "gauge": "M5.64 18.36 A9 9 0 1 1 18.36 18.36 M12 13 L16 8.5 M12 13 h0.01",
        "user": "M8.5 7.5 a3.5 3.5 0 1 0 7 0 a3.5 3.5 0 1 0 -7 0 M5 20 C5 16.1 8.1 13.5 12 13.5 C15.9 13.5 19 16.1 19 20",
        "shield": "M12 3.5 L19 6.2 V11.5 C19 15.8 16 19 12 20.5 C8 19 5 15.8 5 11.5 V6.2 Z",
        "mail": "M4.5 5.5 H19.5 A1.5 1.5 0 0 1 21 7 V17 A1.5 1.5 0 0 1 19.5 18.5 H4.5 A1.5 1.5 0 0 1 3 17 V7 A1.5 1.5 0 0 1 4.5 5.5 Z M3.5 7 L12 13 L20.5 7",
        "logOut": "M10 4 H5.5 A1.5 1.5 0 0 0 4 5.5 V18.5 A1.5 1.5 0 0 0 5.5 20 H10 M10 12 H20 M16 8 L20 12 L16 16"
    })

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Item {
        anchors.centerIn: parent
        width: root.size
        height: root.size
        // Shape.CurveRenderer needs Qt 6.6; a multisampled layer at the drawn size smooths the edges.
        layer.enabled: root.size > 0
        layer.samples: 4

        Shape {
            anchors.centerIn: parent
            width: 24
            height: 24
            antialiasing: true
            transform: Scale {
                origin.x: 12
                origin.y: 12
                xScale: root.size / 24
                yScale: root.size / 24
            }

            ShapePath {
                strokeColor: root.filled ? "transparent" : root.color
                fillColor: root.filled ? root.color : "transparent"
                strokeWidth: root.strokeWidth
                capStyle: ShapePath.RoundCap
                joinStyle: ShapePath.RoundJoin

                PathSvg {
                    // Own keys only: inherited names such as "constructor" are no icons.
                    path: root.paths.hasOwnProperty(root.name) ? root.paths[root.name] : ""
                }
            }
        }
    }
}
