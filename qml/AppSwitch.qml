import QtQuick
import QtQuick.Controls.Basic

// On/off toggle with a square-cornered track and a sliding thumb; it draws no label.
Switch {
    id: control

    property color accent: Theme.interactive

    implicitWidth: 46
    implicitHeight: 24
    padding: 0
    activeFocusOnTab: true

    contentItem: Item {}

    indicator: Rectangle {
        implicitWidth: 46
        implicitHeight: 24
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: 2
        border.width: 1
        color: control.checked ? control.accent : control.hovered ? Theme.surfaceHover : Theme.surfaceOverlay
        border.color: control.checked ? control.accent : Theme.outlineStrong

        Behavior on color {
            ColorAnimation { duration: Theme.durationBase }
        }
        Behavior on border.color {
            ColorAnimation { duration: Theme.durationBase }
        }

        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: 2
            color: "transparent"
            border.width: 2
            border.color: Theme.withAlpha(control.accent, 0.42)
            // Keyboard focus only: a click that focuses the switch shows no halo.
            opacity: control.visualFocus ? 1 : 0
            visible: opacity > 0

            Behavior on opacity {
                NumberAnimation { duration: Theme.durationFast }
            }
        }

        Rectangle {
            objectName: "thumb"
            width: 18
            height: 18
            radius: 2
            y: 3
            x: control.checked ? parent.width - 18 - 3 : 3
            color: control.checked ? Theme.contentOnAccent : Theme.contentMuted

            Behavior on x {
                NumberAnimation {
                    duration: Theme.durationBase
                    easing.type: Theme.easingStandard
                }
            }
            Behavior on color {
                ColorAnimation { duration: Theme.durationFast }
            }
        }
    }
}
