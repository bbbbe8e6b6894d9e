import QtQuick
import QtTest
import Quorvane.Ui

TestCase {
    id: testCase

    visible: true
    name: "SegmentedControl"
    width: 400
    height: 100
    when: windowShown

    Component {
        id: controlComponent

        SegmentedControl {
            width: 200
            options: ["A", "B"]
        }
    }

    SignalSpy {
        id: activatedSpy

        signalName: "activated"
    }

    function createControl(properties) {
        const control = createTemporaryObject(controlComponent, testCase, properties)
        activatedSpy.target = control
        activatedSpy.clear()
        return control
    }

    function test_keyboardStepping_data() {
        return [
            { tag: "right from first", options: ["A", "B", "C"], start: 0, key: Qt.Key_Right, index: 1, emitted: 1 },
            { tag: "left from last", options: ["A", "B", "C"], start: 2, key: Qt.Key_Left, index: 1, emitted: 1 },
            { tag: "left at first", options: ["A", "B", "C"], start: 0, key: Qt.Key_Left, index: 0, emitted: 0 },
            { tag: "right at last", options: ["A", "B", "C"], start: 2, key: Qt.Key_Right, index: 2, emitted: 0 },
            { tag: "other key", options: ["A", "B", "C"], start: 1, key: Qt.Key_Up, index: 1, emitted: 0 },
            { tag: "no options", options: [], start: 0, key: Qt.Key_Right, index: 0, emitted: 0 }
        ]
    }

    function test_keyboardStepping(data) {
        const control = createControl({ options: data.options, currentIndex: data.start })
        control.forceActiveFocus()
        keyClick(data.key)
        compare(control.currentIndex, data.index)
        compare(activatedSpy.count, data.emitted)
        if (data.emitted > 0)
            compare(activatedSpy.signalArguments[0][0], data.index)
    }

    function test_clickSelectsAndFocuses() {
        const control = createControl({})
        mouseClick(control, 150, 17)
        compare(control.currentIndex, 1)
        compare(activatedSpy.count, 1)
        verify(control.activeFocus)
        // The thumb slides under the new segment.
        const thumb = findChild(control, "thumb")
        compare(thumb.width, 100)
        tryCompare(thumb, "x", 100)
        // Clicking the selected segment focuses but reports nothing.
        mouseClick(control, 150, 17)
        compare(activatedSpy.count, 1)
    }

    function test_selectRefusesInvalidIndexes() {
        const control = createControl({ options: ["A", "B", "C"], currentIndex: 1 })
        for (const index of [-1, 3, 1])
            control.select(index)
        compare(control.currentIndex, 1)
        compare(activatedSpy.count, 0)
        control.select(2)
        compare(control.currentIndex, 2)
        compare(activatedSpy.count, 1)
    }

    function test_implicitWidthFollowsOptionCount_data() {
        return [
            { tag: "none", options: [], width: 200 },
            { tag: "two", options: ["A", "B"], width: 200 },
            { tag: "three", options: ["A", "B", "C"], width: 288 },
            { tag: "four", options: ["A", "B", "C", "D"], width: 384 }
        ]
    }

    function test_implicitWidthFollowsOptionCount(data) {
        const control = createControl({ options: data.options })
        compare(control.implicitWidth, data.width)
        compare(control.implicitHeight, 35)
        compare(findChild(control, "thumb").visible, data.options.length > 0)
    }
}
