import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One measured value under its caption. The value is shown exactly as given: it shrinks to fit the
// width instead of being elided, so a unit is never hidden.
Control {
    id: root

    required property string label
    required property string value
    property color accent: Theme.contentPrimary
    property string iconName: ""
    property bool monospace: true

    padding: Theme.spacingCompact
    implicitHeight: 70

    background: Rectangle {
        radius: 2
        clip: true
        color: Theme.withAlpha(Theme.surfaceRaised, Theme.dark ? 0.8 : 0.92)
        border.width: 1
        border.color: Theme.outline

        Rectangle {
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: 3
            color: Theme.withAlpha(root.accent, 0.7)
        }
    }

    contentItem: ColumnLayout {
        spacing: Theme.spacingXSmall

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spacingXSmall
            spacing: Theme.spacingXSmall

            AppIcon {
                visible: root.iconName !== ""
                name: root.iconName
                size: 13
                color: Theme.contentFaint
            }

            Label {
                Layout.fillWidth: true
                text: root.label
                color: Theme.contentMuted
                font.pointSize: Theme.microPointSize
                font.weight: Font.DemiBold
                font.letterSpacing: 0.8
                elide: Text.ElideRight
            }
        }

        Label {
            objectName: "valueLabel"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spacingXSmall
            text: root.value
            color: root.accent
            font.family: root.monospace ? Theme.monospaceFamily : root.font.family
            font.pointSize: Theme.headingPointSize - 2
            font.weight: Font.Bold
            fontSizeMode: Text.HorizontalFit
            minimumPointSize: Theme.captionPointSize
        }
    }
}
