pragma ComponentBehavior: Bound
import QtQuick

// A drop shadow (or, with an accent colour, a glow) from stacked rounded rectangles of falling alpha,
// without a shader pass. Fill the lifted item with it; it stacks itself behind.
Item {
    id: root

    property real cornerRadius: Theme.radiusMedium
    property color shadowColor: Theme.shadow
    property real strength: Theme.shadowOpacity
    property real spread: 22
    property real offsetY: 12
    property int steps: 6

    z: -1
    Accessible.ignored: true

    Repeater {
        model: root.steps

        Rectangle {
            required property int index
            readonly property real grow: root.spread * (index + 1) / root.steps

            x: -grow
            y: -grow + root.offsetY
            width: root.width + 2 * grow
            height: root.height + 2 * grow
            radius: root.cornerRadius + grow
            antialiasing: true
            color: Theme.withAlpha(root.shadowColor,
                                   Math.min(1, root.strength * (1 - index / root.steps) / root.steps * 1.7))
        }
    }
}
