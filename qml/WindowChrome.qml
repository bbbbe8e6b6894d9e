pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// Title bar of the frameless window: a press on its free area hands the window to the system's move;
// minimise and close act through `controller` (the main window).
Rectangle {
    id: root

    required property var controller
    property string pageTitle: qsTr("Quorvane")

    component WindowButton: Button {
        id: windowButton

        required property string iconName
        property bool destructive: false

        implicitWidth: 44
        implicitHeight: Theme.titleBarHeight
        padding: 0
        // Tab reaches the buttons, a click never moves focus away from the page.
        focusPolicy: Qt.TabFocus

        contentItem: Item {
            AppIcon {
                anchors.centerIn: parent
                name: windowButton.iconName
                size: 16
                strokeWidth: 1.8
                color: windowButton.destructive && windowButton.hovered ? "white" : Theme.contentMuted
            }
        }

        background: Rectangle {
            color: windowButton.destructive ? (windowButton.hovered ? "#c42b1c" : Theme.withAlpha(Theme.contentPrimary, 0))
                                            : Theme.withAlpha(Theme.contentPrimary, windowButton.hovered ? 0.08 : 0)
        }
    }

    implicitHeight: Theme.titleBarHeight
    color: Theme.surface

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.outline
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: root.controller.startSystemMove()
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingMedium
        spacing: 0

        Text {
            Layout.alignment: Qt.AlignVCenter
            text: root.pageTitle
            color: Theme.contentPrimary
            font.family: Theme.monospaceFamily
            font.pointSize: Theme.captionPointSize
            font.bold: true
            font.letterSpacing: 1.2
            Accessible.role: Accessible.StaticText
            Accessible.name: "Quorvane"
        }

        Item {
            Layout.fillWidth: true
        }

        Row {
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            spacing: 0

            WindowButton {
                objectName: "minimizeButton"
                iconName: "minus"
                Accessible.name: qsTr("最小化窗口")
                onClicked: root.controller.minimize()
            }

            WindowButton {
                objectName: "closeButton"
                iconName: "close"
                destructive: true
                Accessible.name: qsTr("关闭窗口")
                onClicked: root.controller.requestClose()
            }
        }
    }
}
