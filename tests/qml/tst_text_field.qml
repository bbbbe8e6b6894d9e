import QtQuick
import QtTest
import Quorvane.Ui

TestCase {
    id: testCase

    visible: true
    name: "AppTextField"
    width: 400
    height: 100
    when: windowShown

    Component {
        id: fieldComponent

        AppTextField {
            width: 300
        }
    }

    SignalSpy {
        id: editedSpy

        signalName: "textEdited"
    }

    function test_validatorAndLengthLimitFilterTyping_data() {
        return [
            { tag: "digits only", props: { validator: digitsOnly, maximumLength: 6 }, typed: "12a3b4567", text: "123456" },
            { tag: "length limit", props: { maximumLength: 3 }, typed: "abcdef", text: "abc" },
            { tag: "free text", props: {}, typed: "a b", text: "a b" }
        ]
    }

    RegularExpressionValidator {
        id: digitsOnly

        regularExpression: /[0-9]*/
    }

    function test_validatorAndLengthLimitFilterTyping(data) {
        const field = createTemporaryObject(fieldComponent, testCase, data.props)
        editedSpy.target = field
        editedSpy.clear()
        field.forceActiveFocus()
        for (const character of data.typed)
            keyClick(character)
        compare(field.text, data.text)
        verify(editedSpy.count > 0)
        // Text set by code is no user edit.
        editedSpy.clear()
        field.text = "set"
        compare(editedSpy.count, 0)
    }

    function test_leadingIconMovesTheText() {
        const field = createTemporaryObject(fieldComponent, testCase)
        compare(field.leftPadding, 16)
        field.iconName = "link"
        compare(field.leftPadding, 48)
        field.iconName = "noSuchIcon"
        compare(field.leftPadding, 48)
        field.iconName = ""
        compare(field.leftPadding, 16)
    }

    function test_focusAndDisabledLooks() {
        const field = createTemporaryObject(fieldComponent, testCase, { text: "x" })
        const halo = field.background.children[0]
        compare(field.background.color, Theme.surfaceRaised)
        verify(!halo.visible)
        mouseClick(field)
        verify(field.activeFocus)
        tryCompare(halo, "opacity", 1)
        compare(field.background.border.color, field.accent)
        field.enabled = false
        tryCompare(field.background, "color", Theme.surface)
        compare(field.color, Theme.contentPrimary)
    }
}
