import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A titled card: header row with an optional tinted icon tile, title and subtitle; the items declared
// inside the card go into its body column.
Control {
    id: root

    required property string title
    property string subtitle: ""
    property string iconName: ""
    property color accent: Theme.interactive
    property bool elevated: false
    property bool bodyFillsHeight: false
    default property alias cardContent: body.data

    padding: 18
    implicitWidth: cardColumn.implicitWidth + leftPadding + rightPadding
    implicitHeight: cardColumn.implicitHeight + topPadding + bottomPadding

    background: Rectangle {
        radius: 2
        color: root.elevated ? Theme.surfaceRaised : Theme.surface
        border.width: root.elevated ? 1 : 0
        border.color: Theme.outline
    }

    ColumnLayout {
        id: cardColumn

        x: root.leftPadding
        y: root.topPadding
        width: root.availableWidth
        height: root.availableHeight
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.bottomMargin: root.subtitle !== "" ? Theme.spacingMedium : Theme.spacingCompact
            spacing: Theme.spacingCompact

            Rectangle {
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                Layout.alignment: Qt.AlignTop
                visible: root.iconName !== ""
                radius: 2
                color: Theme.withAlpha(root.accent, Theme.dark ? 0.2 : 0.12)

                AppIcon {
                    anchors.centerIn: parent
                    name: root.iconName
                    size: 18
                    strokeWidth: 1.9
                    color: root.accent
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingXSmall

                Label {
                    Layout.fillWidth: true
                    text: root.title
                    color: Theme.contentPrimary
                    font.pointSize: Theme.headingPointSize - 2
                    font.weight: Font.Bold
                    font.letterSpacing: -0.3
                    wrapMode: Text.WordWrap
                }

                Label {
                    Layout.fillWidth: true
                    visible: root.subtitle !== ""
                    text: root.subtitle
                    color: Theme.contentMuted
                    font.pointSize: Theme.captionPointSize
                    font.weight: Font.Normal
                    lineHeight: Theme.captionLineHeight
                    lineHeightMode: Text.ProportionalHeight
                    wrapMode: Text.WordWrap
                }
            }
        }

        ColumnLayout {
            id: body

            Layout.fillWidth: true
            Layout.fillHeight: root.bodyFillsHeight
            Layout.alignment: Qt.AlignTop
            spacing: Theme.spacingCompact
        }
    }
}
