import QtQuick
import QtQuick.Controls.Basic

// A read-only status tag. Page objects prefix status texts with a glyph ("●", "○", "◌"); the pill drops
// it and shows the tone through its colours, with a dot for the live tones.
Control {
    id: control

    required property string text
    property string tone: "neutral"
    readonly property string displayText: text.replace(/^[●○◌]\s*/, "")
    readonly property color foreground: tone === "success" ? Theme.success
                                      : tone === "warning" ? Theme.warning
                                      : tone === "error" ? Theme.error
                                      : tone === "info" ? Theme.interactive
                                      : Theme.contentMuted
    readonly property color toneSurface: tone === "success" ? Theme.successSurface
                                       : tone === "warning" ? Theme.warningSurface
                                       : tone === "error" ? Theme.errorSurface
                                       : Theme.withAlpha(foreground, Theme.dark ? 0.14 : 0.1)
    readonly property bool live: tone === "success" || tone === "info"

    topPadding: 3
    bottomPadding: 3
    leftPadding: 10
    rightPadding: 10
    implicitHeight: 24
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    Accessible.role: Accessible.StaticText
    Accessible.name: displayText

    background: Rectangle {
        radius: 2
        color: control.toneSurface

        Behavior on color {
            ColorAnimation { duration: Theme.durationBase }
        }
    }

    contentItem: Row {
        spacing: 7

        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 6
            height: 6
            color: control.foreground
            visible: control.live
        }

        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: control.displayText
            color: control.foreground
            font.pointSize: Theme.microPointSize
            font.weight: Font.Normal
            font.letterSpacing: 0.2

            Behavior on color {
                ColorAnimation { duration: Theme.durationBase }
            }
        }
    }
}
