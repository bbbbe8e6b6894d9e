pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// Theme choice (applied and stored at once through the theme controller) and the connection settings
// (edited on the page object and stored together by its save action).
AppShell {
    id: root

    required property var backend
    readonly property bool saved: root.backend.statusText === qsTr("设置已保存")

    activeRole: "Settings"
    pageTitle: qsTr("Quorvane — 设置")
    onHomeRequested: root.backend.requestBack()
    onHostRequested: root.backend.requestHost()
    onViewerRequested: root.backend.requestViewer()
    onSettingsRequested: {}

    FixedPageView {
        id: pageScroll
        objectName: "pageScroll"

        anchors.fill: parent
        topPadding: 34
        contentWidth: availableWidth

        background: Rectangle {
            color: Theme.window
        }

        ColumnLayout {
            width: Math.max(0, Math.min(pageScroll.availableWidth - 2 * Theme.pageInset, 720))
            height: implicitHeight
            x: (pageScroll.availableWidth - width) / 2
            spacing: Theme.spacingLarge

            PageHeader {
                Layout.fillWidth: true
                Layout.bottomMargin: Theme.spacingSmall
                eyebrow: qsTr("SETTINGS")
                title: qsTr("设置")
                subtitle: qsTr("管理 Host 与 Viewer 共用的连接参数。")
            }

            SectionCard {
                Layout.fillWidth: true
                iconName: "sun"
                title: qsTr("外观")
                subtitle: qsTr("主题选择会立即应用并自动保存。")

                SegmentedControl {
                    objectName: "themeControl"
                    Layout.fillWidth: true
                    options: [qsTr("跟随系统"), qsTr("深色"), qsTr("浅色")]
                    currentIndex: themeController.mode
                    onActivated: index => themeController.mode = index
                }
            }

            SectionCard {
                Layout.fillWidth: true
                iconName: "server"
                title: qsTr("信令服务器")
                subtitle: qsTr("服务器只负责创建房间和交换 WebRTC 信令，不转发媒体。")
                elevated: true

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingSmall

                    Label {
                        text: qsTr("服务器地址")
                        color: Theme.contentMuted
                        font.pointSize: Theme.captionPointSize
                        font.weight: Font.DemiBold
                    }

                    AppTextField {
                        objectName: "addressField"
                        Layout.fillWidth: true
                        iconName: "link"
                        text: root.backend.serverAddress
                        placeholderText: qsTr("signal.example.com")
                        activeFocusOnTab: true
                        onTextEdited: root.backend.serverAddress = text
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingSmall

                    Label {
                        text: qsTr("服务器端口")
                        color: Theme.contentMuted
                        font.pointSize: Theme.captionPointSize
                        font.weight: Font.DemiBold
                    }

                    AppSpinBox {
                        objectName: "portBox"
                        Layout.preferredWidth: 230
                        from: 1
                        to: 65535
                        value: root.backend.serverPort
                        activeFocusOnTab: true
                        onValueModified: root.backend.serverPort = value
                    }
                }

                RowLayout {
                    objectName: "statusRow"
                    Layout.fillWidth: true
                    spacing: Theme.spacingSmall
                    visible: root.backend.statusText !== ""

                    AppIcon {
                        objectName: "statusIcon"
                        Layout.alignment: Qt.AlignTop
                        name: root.saved ? "check" : "alert"
                        size: 17
                        color: root.saved ? Theme.success : Theme.error
                    }

                    Label {
                        Layout.fillWidth: true
                        text: root.backend.statusText
                        color: root.saved ? Theme.success : Theme.error
                        font.pointSize: Theme.captionPointSize
                        font.weight: Font.DemiBold
                        wrapMode: Text.WordWrap
                    }
                }

                AppButton {
                    objectName: "saveButton"
                    Layout.fillWidth: true
                    Layout.topMargin: Theme.spacingSmall
                    text: qsTr("保存设置")
                    primary: true
                    onClicked: root.backend.saveSettings()
                }
            }

            SectionCard {
                Layout.fillWidth: true
                Layout.bottomMargin: Theme.pageInset
                iconName: "terminal"
                title: qsTr("开发者模式")
                subtitle: qsTr("仅用于同一台设备上的 ICE 联调，默认关闭。")

                RowLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingMedium

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: Theme.spacingXSmall

                        Label {
                            Layout.fillWidth: true
                            text: qsTr("允许本机回环候选")
                            color: Theme.contentPrimary
                            font.pointSize: Theme.bodyPointSize
                            font.weight: Font.DemiBold
                        }

                        Label {
                            Layout.fillWidth: true
                            text: qsTr("允许 ICE 尝试 ::1 和 127.0.0.1；关闭时会过滤这些候选。")
                            color: Theme.contentMuted
                            font.pointSize: Theme.captionPointSize
                            lineHeight: Theme.captionLineHeight
                            lineHeightMode: Text.ProportionalHeight
                            wrapMode: Text.WordWrap
                        }
                    }

                    AppSwitch {
                        objectName: "developerSwitch"
                        Layout.alignment: Qt.AlignVCenter
                        checked: root.backend.developerMode
                        activeFocusOnTab: true
                        onToggled: root.backend.developerMode = checked
                    }
                }
            }
        }
    }
}
