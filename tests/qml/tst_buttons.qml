import QtQuick
import QtTest
import Quorvane.Ui

TestCase {
    id: testCase

    visible: true
    name: "Buttons"
    width: 400
    height: 200
    when: windowShown

    Component {
        id: buttonComponent

        AppButton {}
    }

    Component {
        id: twoButtons

        Row {
            property alias first: first
            property alias second: second

            AppButton {
                id: first

                text: "first"
            }

            AppButton {
                id: second

                text: "second"
            }
        }
    }

    SignalSpy {
        id: clickedSpy

        signalName: "clicked"
    }

    function test_accentsAndFill_data() {
        return [
            { tag: "outlined", props: {}, filled: false, accent: "interactive" },
            { tag: "primary", props: { primary: true }, filled: true, accent: "interactive" },
            { tag: "danger", props: { danger: true }, filled: true, accent: "error" },
            { tag: "primary and danger", props: { primary: true, danger: true }, filled: true, accent: "error" },
            { tag: "explicit accent", props: { danger: true, accent: "#123456" }, filled: true, accent: "" }
        ]
    }

    function test_accentsAndFill(data) {
        const button = createTemporaryObject(buttonComponent, testCase, data.props)
        compare(button.filled, data.filled)
        compare(button.accent, data.accent === "" ? Qt.color("#123456") : Theme[data.accent])
        compare(button.foreground, data.filled ? Theme.contentOnAccent : Theme.contentPrimary)
        compare(button.background.color, data.filled ? button.accent : Qt.color("transparent"))
    }

    function test_emptyButtonSize() {
        const button = createTemporaryObject(buttonComponent, testCase)
        compare(button.implicitWidth, 120)
        compare(button.implicitHeight, 35)
    }

    function test_pressedScalesAndReleaseClicks() {
        const button = createTemporaryObject(buttonComponent, testCase, { text: "go" })
        clickedSpy.target = button
        clickedSpy.clear()
        mousePress(button)
        verify(button.down)
        tryCompare(button, "scale", 0.975)
        mouseRelease(button)
        compare(clickedSpy.count, 1)
        tryCompare(button, "scale", 1)
    }

    function test_disabledTakesNoClicksAndNoTabFocus() {
        const row = createTemporaryObject(twoButtons, testCase)
        row.second.enabled = false
        clickedSpy.target = row.second
        clickedSpy.clear()
        mouseClick(row.second)
        compare(clickedSpy.count, 0)
        verify(!row.second.down)
        // A disabled button keeps the look of an enabled one.
        compare(row.second.background.border.color, Theme.outline)
        row.first.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(!row.second.activeFocus)
    }

    function test_focusRingOnlyForKeyboardFocus() {
        const row = createTemporaryObject(twoButtons, testCase)
        const ring = row.second.background.children[0]
        mouseClick(row.second)
        verify(!ring.visible)
        row.first.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(row.second.visualFocus)
        tryCompare(ring, "opacity", 1)
    }

    function test_iconSlot() {
        const withStop = createTemporaryObject(buttonComponent, testCase, { iconName: "stopFill", text: "stop" })
        const icon = withStop.contentItem.children[0].children[0]
        verify(icon.visible)
        verify(icon.filled)
        withStop.iconName = "collapse"
        verify(!icon.filled)
        withStop.iconName = ""
        verify(!icon.visible)
    }
}
