pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The home page: the two roles side by side under a headline, and an informational footer. Its only
// outputs are the shell's navigation signals, which the main window connects by name.
AppShell {
    id: root

    activeRole: "Home"

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        FixedPageView {
            id: pageScroll

            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth

            background: Rectangle {
                color: Theme.window
            }

            Item {
                id: centringFrame

                width: pageScroll.availableWidth
                height: Math.max(pageScroll.availableHeight, pageContent.implicitHeight)

                ColumnLayout {
                    id: pageContent

                    readonly property real columnWidth: Math.min(centringFrame.width - 2 * Theme.pageInset, 900)

                    objectName: "pageContent"
                    width: columnWidth
                    anchors.left: parent.left
                    anchors.leftMargin: Math.max(Theme.pageInset, (centringFrame.width - columnWidth) / 2)
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: Theme.spacingXLarge

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: Theme.spacingSmall

                        Label {
                            Layout.fillWidth: true
                            text: qsTr("把这局游戏，直接投给朋友")
                            color: Theme.contentPrimary
                            font.pointSize: Theme.pageTitlePointSize
                            font.bold: true
                            font.letterSpacing: -1.2
                            wrapMode: Text.WordWrap
                        }

                        Label {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 560
                            text: qsTr("无需账号、无需直播平台。生成 6 位房间号，朋友输入即可低延迟观看你的画面与系统声音。")
                            color: Theme.contentMuted
                            font.pointSize: Theme.bodyPointSize
                            lineHeight: Theme.bodyLineHeight
                            lineHeightMode: Text.ProportionalHeight
                            wrapMode: Text.WordWrap
                        }
                    }

                    GridLayout {
                        Layout.fillWidth: true
                        columns: 2
                        columnSpacing: Theme.spacingLarge
                        rowSpacing: Theme.spacingLarge

                        RoleCard {
                            objectName: "hostCard"
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            Layout.preferredWidth: 1
                            kicker: qsTr("HOST · 我来分享")
                            title: qsTr("开始共享")
                            description: qsTr("打开 Host 控制台，确认分辨率与帧率，然后共享主显示器的画面和系统声音。")
                            actionText: qsTr("进入 Host 控制台")
                            primaryAction: true
                            accent: Theme.interactive
                            accentSecondary: Theme.interactiveSecondary
                            onTriggered: root.hostRequested()
                        }

                        RoleCard {
                            objectName: "viewerCard"
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            Layout.preferredWidth: 1
                            kicker: qsTr("VIEWER · 我来观看")
                            title: qsTr("加入观看")
                            description: qsTr("输入朋友给你的 6 位房间号，通过 WebRTC 直接连接并观看；观看端不会控制共享设备。")
                            actionText: qsTr("输入房间号")
                            primaryAction: false
                            accent: Theme.viewerAccent
                            accentSecondary: Theme.viewerSecondary
                            onTriggered: root.viewerRequested()
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            Layout.leftMargin: Theme.spacingXLarge
            Layout.rightMargin: Theme.spacingXLarge
            spacing: Theme.spacingLarge

            Label {
                Layout.alignment: Qt.AlignVCenter
                text: qsTr("单房间最多 4 位观看者")
                color: Theme.contentFaint
                font.pointSize: Theme.microPointSize
            }

            Label {
                Layout.alignment: Qt.AlignVCenter
                text: qsTr("Linux x64 / ARM64")
                color: Theme.contentFaint
                font.pointSize: Theme.microPointSize
            }

            Item {
                Layout.fillWidth: true
            }

            Label {
                objectName: "versionLabel"
                Layout.alignment: Qt.AlignVCenter
                text: qsTr("v%1").arg(Qt.application.version)
                color: Theme.contentFaint
                font.pointSize: Theme.microPointSize
            }
        }
    }
}
