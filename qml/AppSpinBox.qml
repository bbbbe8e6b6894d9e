import QtQuick
import QtQuick.Controls.Basic

// Editable whole-number field with minus and plus buttons at its ends and the value centred in the
// monospace family; bounds, stepping and conversion are the base control's own.
SpinBox {
    id: control

    property color accent: Theme.interactive

    implicitWidth: 210
    implicitHeight: 38
    editable: true
    activeFocusOnTab: true

    // The conversions take the default locale, which is also the control's own unless a page sets one.
    contentItem: TextInput {
        z: 2
        leftPadding: 46
        rightPadding: 46
        text: control.textFromValue(control.value, Qt.locale())
        color: control.enabled ? Theme.contentPrimary : Theme.contentMuted
        selectionColor: control.accent
        selectedTextColor: Theme.contentOnAccent
        horizontalAlignment: Qt.AlignHCenter
        verticalAlignment: Qt.AlignVCenter
        readOnly: !control.editable
        validator: control.validator
        inputMethodHints: Qt.ImhFormattedNumbersOnly
        font.family: Theme.monospaceFamily
        font.pointSize: Theme.bodyPointSize
        font.weight: Font.DemiBold

        onEditingFinished: control.value = control.valueFromText(text, Qt.locale())
    }

    down.indicator: Rectangle {
        x: 4
        y: 4
        width: 38
        height: control.height - 8
        radius: Theme.radiusSmall - 3
        color: control.down.pressed ? Theme.withAlpha(control.accent, 0.28)
                                    : control.down.hovered ? Theme.surfaceHover : "transparent"

        Behavior on color {
            ColorAnimation { duration: Theme.durationFast }
        }

        AppIcon {
            anchors.centerIn: parent
            name: "minus"
            size: 16
            color: control.enabled ? Theme.contentPrimary : Theme.contentFaint
        }
    }

    up.indicator: Rectangle {
        x: control.width - 38 - 4
        y: 4
        width: 38
        height: control.height - 8
        radius: Theme.radiusSmall - 3
        color: control.up.pressed ? Theme.withAlpha(control.accent, 0.28)
                                  : control.up.hovered ? Theme.surfaceHover : "transparent"

        Behavior on color {
            ColorAnimation { duration: Theme.durationFast }
        }

        AppIcon {
            anchors.centerIn: parent
            name: "plus"
            size: 16
            color: control.enabled ? Theme.contentPrimary : Theme.contentFaint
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
