import QtQuick
import QtTest
import Quorvane.Ui

TestCase {
    id: testCase

    visible: true
    name: "AppSwitch"
    width: 200
    height: 100
    when: windowShown

    Component {
        id: pairComponent

        Row {
            property alias field: field
            property alias toggle: toggle

            AppTextField {
                id: field

                width: 100
            }

            AppSwitch {
                id: toggle

                text: "ignored label"
            }
        }
    }

    SignalSpy {
        id: toggledSpy

        signalName: "toggled"
    }

    function test_clickTogglesAndSlidesTheThumb() {
        const pair = createTemporaryObject(pairComponent, testCase)
        const toggle = pair.toggle
        const thumb = findChild(toggle, "thumb")
        toggledSpy.target = toggle
        toggledSpy.clear()
        compare(toggle.width, 46)
        compare(toggle.height, 24)
        compare(thumb.x, 3)
        mouseClick(toggle)
        verify(toggle.checked)
        compare(toggledSpy.count, 1)
        tryCompare(thumb, "x", 25)
        // The colour has its own animation, which may still run when the thumb arrives.
        tryVerify(() => Qt.colorEqual(toggle.indicator.color, toggle.accent))
        // Setting the state from code is no user toggle.
        toggle.checked = false
        compare(toggledSpy.count, 1)
        tryCompare(thumb, "x", 3)
    }

    function test_haloOnlyForKeyboardFocus() {
        const pair = createTemporaryObject(pairComponent, testCase)
        const halo = pair.toggle.indicator.children[0]
        mouseClick(pair.toggle)
        verify(pair.toggle.activeFocus)
        verify(!halo.visible)
        pair.field.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(pair.toggle.visualFocus)
        tryCompare(halo, "opacity", 1)
        keyClick(Qt.Key_Space)
        verify(!pair.toggle.checked)
    }
}
