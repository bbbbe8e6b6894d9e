pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The frame of every page: title bar over a row of navigation rail and content host. The shell only
// reports navigation requests; the pages decide what they mean.
Control {
    id: root

    required property string activeRole
    property bool immersive: false
    property string pageTitle: qsTr("Quorvane")
    default property alias shellContent: contentHost.data

    signal homeRequested()
    signal hostRequested()
    signal viewerRequested()
    signal settingsRequested()

    function focusActiveSection() {
        if (root.activeRole === "Host")
            hostButton.forceActiveFocus()
        else if (root.activeRole === "Viewer")
            viewerButton.forceActiveFocus()
        else if (root.activeRole === "Settings")
            settingsButton.forceActiveFocus()
        else
            homeButton.forceActiveFocus()
    }

    component RailButton: Button {
        id: railButton

        required property string section
        property string shellRole
        property color accent: Theme.interactive
        readonly property bool current: shellRole === section

        Layout.fillWidth: true
        implicitHeight: 38
        leftPadding: Theme.spacingMedium
        rightPadding: Theme.spacingMedium
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: text

        contentItem: Label {
            text: railButton.text
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            font.pointSize: Theme.bodyPointSize - 1
            font.weight: railButton.current ? Font.DemiBold : Font.Normal
            color: railButton.current || railButton.hovered ? Theme.contentPrimary
                                                           : Theme.withAlpha(Theme.contentPrimary, 0.68)

            Behavior on color {
                ColorAnimation { duration: Theme.durationFast }
            }
        }

        background: Rectangle {
            color: railButton.current ? Theme.withAlpha(railButton.accent, Theme.dark ? 0.22 : 0.14)
                                      : Theme.withAlpha(Theme.surfaceOverlay, railButton.hovered ? 1 : 0)

            Behavior on color {
                ColorAnimation { duration: Theme.durationFast }
            }

            Rectangle {
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: 2
                color: railButton.accent
                visible: railButton.current
            }

            Rectangle {
                anchors.fill: parent
                color: "transparent"
                border.color: Theme.focus
                border.width: railButton.visualFocus ? 2 : 0
            }
        }
    }

    component RailGroup: Label {
        Layout.fillWidth: true
        Layout.topMargin: Theme.spacingSmall
        leftPadding: Theme.spacingMedium
        color: Theme.withAlpha(Theme.contentPrimary, 0.42)
        font.pointSize: Theme.microPointSize
        font.bold: true
        font.letterSpacing: 1.4
    }

    padding: 0
    font.pointSize: Theme.bodyPointSize
    palette.window: Theme.window
    palette.windowText: Theme.contentPrimary
    palette.base: Theme.surfaceRaised
    palette.text: Theme.contentPrimary
    palette.button: Theme.surfaceRaised
    palette.buttonText: Theme.contentPrimary
    palette.highlight: Theme.interactive
    palette.highlightedText: Theme.contentOnAccent
    LayoutMirroring.enabled: Qt.locale().textDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    // Focus moves once control is back in the event loop; requests made before then run it once.
    Component.onCompleted: focusTimer.start()
    onVisibleChanged: {
        if (root.visible)
            focusTimer.start()
    }

    Timer {
        id: focusTimer

        interval: 0
        onTriggered: root.focusActiveSection()
    }

    background: Rectangle {
        color: Theme.window
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        WindowChrome {
            Layout.fillWidth: true
            visible: !root.immersive
            controller: windowController
            pageTitle: root.pageTitle
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            Rectangle {
                objectName: "navigationRail"
                Layout.preferredWidth: Theme.navigationRailWidth
                Layout.fillHeight: true
                color: Theme.navigationSurface
                visible: !root.immersive && root.width >= 1040

                Rectangle {
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.bottom: parent.bottom
                    width: 1
                    color: Theme.outline
                }

                ColumnLayout {
                    anchors.fill: parent
                    anchors.topMargin: Theme.spacingCompact
                    anchors.bottomMargin: Theme.spacingSmall
                    spacing: Theme.spacingXSmall / 2

                    RailButton {
                        id: homeButton

                        objectName: "homeButton"
                        text: qsTr("主页")
                        section: "Home"
                        shellRole: root.activeRole
                        onClicked: root.homeRequested()
                    }

                    RailGroup {
                        text: qsTr("房间")
                    }

                    RailButton {
                        id: hostButton

                        objectName: "hostButton"
                        text: qsTr("共享（Host）")
                        section: "Host"
                        shellRole: root.activeRole
                        onClicked: root.hostRequested()
                    }

                    RailButton {
                        id: viewerButton

                        objectName: "viewerButton"
                        text: qsTr("观看（Viewer）")
                        section: "Viewer"
                        shellRole: root.activeRole
                        accent: Theme.viewerAccent
                        onClicked: root.viewerRequested()
                    }

                    RailGroup {
                        text: qsTr("应用")
                    }

                    RailButton {
                        id: settingsButton

                        objectName: "settingsButton"
                        text: qsTr("设置")
                        section: "Settings"
                        shellRole: root.activeRole
                        onClicked: root.settingsRequested()
                    }

                    Item {
                        Layout.fillHeight: true
                    }
                }
            }

            Item {
                id: contentHost

                objectName: "contentHost"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true

                AuroraBackground {
                    anchors.fill: parent
                    visible: !root.immersive
                }
            }
        }
    }
}
