import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The block that opens a page: an optional eyebrow tag, the title and a subtitle. Every text property
// that matters is set here, so the style in force decides nothing visible.
ColumnLayout {
    id: root

    required property string title
    required property string subtitle
    property string eyebrow: ""
    property color accent: Theme.interactive

    spacing: Theme.spacingXSmall

    Rectangle {
        visible: root.eyebrow !== ""
        radius: 2
        Layout.preferredHeight: 24
        Layout.preferredWidth: eyebrowRow.implicitWidth + 20
        color: Theme.withAlpha(root.accent, Theme.dark ? 0.16 : 0.1)

        Row {
            id: eyebrowRow

            anchors.centerIn: parent
            spacing: 7

            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 6
                height: 6
                color: root.accent
            }

            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: root.eyebrow
                color: root.accent
                font.pointSize: Theme.microPointSize
                font.weight: Font.Normal
                font.letterSpacing: 0.2
            }
        }
    }

    Label {
        Layout.fillWidth: true
        Layout.topMargin: 0
        text: root.title
        color: Theme.contentPrimary
        font.pointSize: Theme.titlePointSize
        font.weight: Font.Bold
        font.letterSpacing: -0.3
        wrapMode: Text.WordWrap
    }

    Label {
        Layout.fillWidth: true
        text: root.subtitle
        color: Theme.contentMuted
        font.pointSize: Theme.bodyPointSize
        font.weight: Font.Normal
        lineHeight: Theme.captionLineHeight
        lineHeightMode: Text.ProportionalHeight
        wrapMode: Text.WordWrap
    }
}
