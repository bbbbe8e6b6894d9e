import QtQuick
import QtQuick.Controls.Basic

// Single-line input in the module's flat box, with an optional leading icon and a focus halo drawn
// outside the box so the text never shifts when focus arrives.
TextField {
    id: control

    property string iconName: ""
    property color accent: Theme.interactive

    implicitHeight: 38
    leftPadding: iconName !== "" ? Theme.spacingXLarge + Theme.spacingSmall : Theme.spacingMedium
    rightPadding: Theme.spacingMedium
    activeFocusOnTab: true
    font.pointSize: Theme.captionPointSize
    color: Theme.contentPrimary
    placeholderTextColor: Theme.contentFaint
    selectionColor: accent
    selectedTextColor: Theme.contentOnAccent

    AppIcon {
        anchors.left: parent.left
        anchors.leftMargin: Theme.spacingMedium
        anchors.verticalCenter: parent.verticalCenter
        visible: control.iconName !== ""
        name: control.iconName
        size: 18
        color: control.activeFocus ? control.accent : Theme.contentFaint

        Behavior on color {
            ColorAnimation { duration: Theme.durationFast }
        }
    }

    background: Rectangle {
        radius: 0
        border.width: 1
        color: !control.enabled ? Theme.surface : control.activeFocus ? Theme.surfaceOverlay : Theme.surfaceRaised
        border.color: control.activeFocus ? control.accent : control.hovered ? Theme.outlineStrong : Theme.outline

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
            border.color: Theme.withAlpha(control.accent, 0.42)
            opacity: control.activeFocus ? 1 : 0
            visible: opacity > 0

            Behavior on opacity {
                NumberAnimation { duration: Theme.durationFast }
            }
        }
    }
}
