import QtQuick
import QtQuick.Controls.Basic

// A compact square button with one glyph; its text is only the tooltip and the accessible name.
Button {
    id: control

    required property string iconName
    property color accent: Theme.interactive
    property bool tinted: false
    property real iconSize: 18

    implicitWidth: 42
    implicitHeight: 42
    padding: 0
    activeFocusOnTab: true
    scale: down ? 0.94 : 1
    Accessible.role: Accessible.Button
    Accessible.name: text
    ToolTip.visible: hovered && text !== ""
    ToolTip.delay: 500
    ToolTip.text: text

    Behavior on scale {
        NumberAnimation { duration: Theme.durationFast }
    }

    contentItem: AppIcon {
        name: control.iconName
        size: control.iconSize
        color: control.tinted || control.hovered ? control.accent : Theme.contentMuted

        Behavior on color {
            ColorAnimation { duration: Theme.durationFast }
        }
    }

    background: Rectangle {
        radius: Theme.radiusSmall
        border.width: 1
        color: control.hovered ? Theme.withAlpha(control.accent, Theme.dark ? 0.18 : 0.12)
                               : control.tinted ? Theme.withAlpha(control.accent, Theme.dark ? 0.12 : 0.08)
                                                : Theme.surfaceRaised
        border.color: control.visualFocus ? control.accent
                                          : control.hovered ? Theme.withAlpha(control.accent, 0.6) : Theme.outline

        Behavior on color {
            ColorAnimation { duration: Theme.durationFast }
        }
        Behavior on border.color {
            ColorAnimation { duration: Theme.durationFast }
        }
    }
}
