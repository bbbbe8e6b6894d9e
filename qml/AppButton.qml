import QtQuick
import QtQuick.Controls.Basic

// The text button: filled with the accent for primary and danger actions, outlined otherwise, with an
// optional leading icon. Focus shows as a halo outside the box so the content never shifts.
Button {
    id: control

    property bool primary: false
    property bool danger: false
    property string iconName: ""
    property color accent: danger ? Theme.error : Theme.interactive
    property color accentSecondary: danger ? Theme.error : Theme.interactiveSecondary
    readonly property bool filled: primary || danger
    readonly property color foreground: filled ? Theme.contentOnAccent
                                               : (hovered ? accent : Theme.contentPrimary)

    implicitHeight: 35
    implicitWidth: Math.max(120, implicitContentWidth + 2 * Theme.spacingMedium)
    padding: 0
    activeFocusOnTab: true
    font.pointSize: Theme.captionPointSize
    font.weight: Font.DemiBold
    font.letterSpacing: 0.2
    scale: down ? 0.975 : 1

    Behavior on scale {
        NumberAnimation { duration: Theme.durationFast }
    }

    contentItem: Item {
        implicitWidth: children[0].implicitWidth
        implicitHeight: children[0].implicitHeight

        Row {
            anchors.centerIn: parent
            spacing: 6

            AppIcon {
                anchors.verticalCenter: parent.verticalCenter
                visible: control.iconName !== ""
                name: control.iconName
                size: 16
                color: control.foreground
                filled: control.iconName.endsWith("Fill")
            }

            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                font: control.font
                color: control.foreground

                Behavior on color {
                    ColorAnimation { duration: Theme.durationFast }
                }
            }
        }
    }

    background: Rectangle {
        radius: 0
        border.width: 1
        border.color: control.filled ? control.accent : Theme.outline
        color: control.filled ? (control.hovered ? Theme.blend(control.accent, Theme.contentPrimary, 0.14)
                                                 : control.accent)
                              : (control.hovered ? Theme.surfaceHover : "transparent")

        Behavior on color {
            ColorAnimation { duration: Theme.durationFast }
        }
        Behavior on border.color {
            ColorAnimation { duration: Theme.durationFast }
        }

        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: 0
            color: "transparent"
            border.width: 2
            border.color: Theme.withAlpha(control.accent, 0.5)
            opacity: control.visualFocus ? 1 : 0
            visible: opacity > 0

            Behavior on opacity {
                NumberAnimation { duration: Theme.durationFast }
            }
        }
    }
}
