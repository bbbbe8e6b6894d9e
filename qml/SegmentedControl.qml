pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic

// Two to four exclusive options side by side; an accent block slides under the chosen one. The
// selection changes only through select(), which reports each real change with activated().
Control {
    id: control

    property var options: []
    property int currentIndex: 0
    property color accent: Theme.interactive
    property bool compact: false

    signal activated(int index)

    function select(index) {
        if (index < 0 || index >= control.options.length || index === control.currentIndex)
            return
        control.currentIndex = index
        control.activated(index)
    }

    implicitHeight: 35
    implicitWidth: Math.max(200, options.length * 96)
    padding: 0
    activeFocusOnTab: true
    font.pointSize: Theme.captionPointSize
    Accessible.role: Accessible.PageTabList

    Keys.onLeftPressed: control.select(control.currentIndex - 1)
    Keys.onRightPressed: control.select(control.currentIndex + 1)

    background: Rectangle {
        radius: 0
        color: "transparent"
        border.width: 1
        border.color: Theme.outline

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

    Item {
        x: control.leftPadding
        y: control.topPadding
        width: control.availableWidth
        height: control.availableHeight
        implicitHeight: 35

        Rectangle {
            objectName: "thumb"
            width: control.options.length > 0 ? control.availableWidth / control.options.length : 0
            height: control.availableHeight
            x: width * control.currentIndex
            radius: 0
            color: control.accent
            visible: control.options.length > 0

            Behavior on x {
                NumberAnimation {
                    duration: Theme.durationBase
                    easing.type: Theme.easingStandard
                }
            }
        }

        Row {
            anchors.fill: parent

            Repeater {
                model: control.options

                Item {
                    id: segment

                    required property int index
                    required property string modelData

                    width: control.availableWidth / control.options.length
                    height: control.availableHeight
                    Accessible.role: Accessible.RadioButton
                    Accessible.name: modelData
                    Accessible.checked: control.currentIndex === index

                    Text {
                        anchors.centerIn: parent
                        width: segment.width - Theme.spacingCompact
                        text: segment.modelData
                        font.pointSize: control.font.pointSize
                        font.weight: Font.DemiBold
                        horizontalAlignment: Text.AlignHCenter
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        color: control.currentIndex === segment.index ? Theme.contentOnAccent
                             : segmentArea.containsMouse ? Theme.contentPrimary : Theme.contentMuted

                        Behavior on color {
                            ColorAnimation { duration: Theme.durationFast }
                        }
                    }

                    MouseArea {
                        id: segmentArea

                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: {
                            control.forceActiveFocus(Qt.MouseFocusReason)
                            control.select(segment.index)
                        }
                    }
                }
            }
        }
    }
}
