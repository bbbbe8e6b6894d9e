import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The large start-page card offering one role. Only its button triggers it; the border lights while the
// pointer is over the card or the button has keyboard focus.
Control {
    id: root

    required property string kicker
    required property string title
    required property string description
    required property string actionText
    property bool primaryAction: false
    property color accent: primaryAction ? Theme.interactive : Theme.viewerAccent
    property color accentSecondary: primaryAction ? Theme.interactiveSecondary : Theme.viewerSecondary
    readonly property bool active: cardHover.hovered || actionButton.visualFocus

    signal triggered()

    padding: Theme.spacingLarge
    implicitWidth: cardColumn.implicitWidth + leftPadding + rightPadding
    implicitHeight: cardColumn.implicitHeight + topPadding + bottomPadding

    HoverHandler {
        id: cardHover

        cursorShape: Qt.PointingHandCursor
    }

    background: Rectangle {
        radius: 2
        color: Theme.surface
        border.width: 1
        border.color: root.active ? Theme.withAlpha(root.accent, 0.9) : Theme.outline

        Behavior on border.color {
            ColorAnimation { duration: Theme.durationBase }
        }
    }

    ColumnLayout {
        id: cardColumn

        x: root.leftPadding
        y: root.topPadding
        width: root.availableWidth
        height: root.availableHeight
        spacing: Theme.spacingCompact

        Label {
            Layout.fillWidth: true
            text: root.kicker
            color: root.accent
            font.pointSize: Theme.microPointSize
            font.weight: Font.Bold
            font.letterSpacing: 1.6
        }

        Label {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingXSmall
            text: root.title
            color: Theme.contentPrimary
            font.pointSize: Theme.headingPointSize
            font.weight: Font.Bold
            font.letterSpacing: -0.6
            wrapMode: Text.WordWrap
        }

        Label {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingXSmall
            text: root.description
            color: Theme.contentMuted
            font.pointSize: Theme.captionPointSize
            font.weight: Font.Normal
            lineHeight: Theme.captionLineHeight
            lineHeightMode: Text.ProportionalHeight
            wrapMode: Text.WordWrap
        }

        Item {
            Layout.preferredHeight: Theme.spacingSmall
        }

        AppButton {
            id: actionButton

            Layout.fillWidth: true
            Layout.preferredHeight: 46
            text: root.actionText
            primary: root.primaryAction
            accent: root.accent
            accentSecondary: root.accentSecondary
            onClicked: root.triggered()
        }
    }
}
