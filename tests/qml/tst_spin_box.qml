import QtQuick
import QtTest
import Quorvane.Ui

TestCase {
    id: testCase

    visible: true
    name: "AppSpinBox"
    width: 400
    height: 100
    when: windowShown

    Component {
        id: spinComponent

        AppSpinBox {
            from: 1
            to: 65535
        }
    }

    SignalSpy {
        id: modifiedSpy

        signalName: "valueModified"
    }

    function createSpinBox(value) {
        const box = createTemporaryObject(spinComponent, testCase, { value: value })
        modifiedSpy.target = box
        modifiedSpy.clear()
        return box
    }

    function test_stepsStopAtTheBounds_data() {
        return [
            { tag: "up inside", value: 443, key: Qt.Key_Up, expected: 444, modified: 1 },
            { tag: "down inside", value: 443, key: Qt.Key_Down, expected: 442, modified: 1 },
            { tag: "up at the top", value: 65535, key: Qt.Key_Up, expected: 65535, modified: 0 },
            { tag: "down at the bottom", value: 1, key: Qt.Key_Down, expected: 1, modified: 0 }
        ]
    }

    function test_stepsStopAtTheBounds(data) {
        const box = createSpinBox(data.value)
        box.forceActiveFocus()
        keyClick(data.key)
        compare(box.value, data.expected)
        compare(modifiedSpy.count, data.modified)
    }

    function test_buttonsStopAtTheBounds() {
        const box = createSpinBox(65535)
        mouseClick(box, box.width - 20, box.height / 2)
        compare(box.value, 65535)
        box.value = 1
        mouseClick(box, 20, box.height / 2)
        compare(box.value, 1)
        mouseClick(box, box.width - 20, box.height / 2)
        compare(box.value, 2)
    }

    function test_typedNumberIsCommitted() {
        const box = createSpinBox(443)
        box.contentItem.forceActiveFocus()
        keySequence(StandardKey.SelectAll)
        keyClick(Qt.Key_8)
        keyClick(Qt.Key_0)
        keyClick(Qt.Key_8)
        keyClick(Qt.Key_0)
        keyClick(Qt.Key_Return)
        compare(box.value, 8080)
        // Letters never reach the value: the validator refuses them.
        keySequence(StandardKey.SelectAll)
        keyClick(Qt.Key_X)
        keyClick(Qt.Key_Return)
        compare(box.value, 8080)
    }

    function test_geometryAtDefaultSize() {
        const box = createSpinBox(443)
        compare(box.width, 210)
        compare(box.height, 38)
        compare(box.down.indicator.x, 4)
        compare(box.down.indicator.width, 38)
        compare(box.down.indicator.height, 30)
        compare(box.up.indicator.x, 168)
        compare(box.contentItem.font.family, Theme.monospaceFamily)
    }

    function test_focusHaloAndDisabledLook() {
        const box = createSpinBox(443)
        const halo = box.background.children[0]
        verify(!halo.visible)
        box.forceActiveFocus()
        tryCompare(halo, "opacity", 1)
        compare(box.background.color, Theme.surfaceOverlay)
        box.enabled = false
        tryCompare(box.background, "color", Theme.surface)
        compare(box.contentItem.color, Theme.contentMuted)
    }
}
