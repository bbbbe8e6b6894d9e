pragma ComponentBehavior: Bound
import QtQuick

// Flat graph-paper field behind every page: 1-px lines every gridPitch, anchored at the top-left corner.
Item {
    id: root

    Accessible.ignored: true
    clip: true

    Item {
        anchors.fill: parent

        Repeater {
            model: Math.ceil(root.width / Theme.gridPitch) + 1

            Rectangle {
                required property int index

                x: index * Theme.gridPitch
                y: 0
                width: 1
                height: root.height
                color: Theme.gridLine
            }
        }

        Repeater {
            model: Math.ceil(root.height / Theme.gridPitch) + 1

            Rectangle {
                required property int index

                x: 0
                y: index * Theme.gridPitch
                width: root.width
                height: 1
                color: Theme.gridLine
            }
        }
    }
}
