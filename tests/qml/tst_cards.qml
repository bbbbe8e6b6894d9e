import QtQuick
import QtTest
import Quorvane.Ui

TestCase {
    id: testCase

    visible: true
    name: "Cards"
    width: 600
    height: 400
    when: windowShown

    Component {
        id: roleCardComponent

        RoleCard {
            width: 400
            kicker: "HOST"
            title: "开始共享"
            description: "描述"
            actionText: "进入"
        }
    }

    Component {
        id: tileComponent

        DataTile {
            label: "往返时延"
        }
    }

    Component {
        id: shadowComponent

        SoftShadow {
            width: 100
            height: 50
        }
    }

    SignalSpy {
        id: triggeredSpy

        signalName: "triggered"
    }

    function test_roleCardDefaults_data() {
        return [
            { tag: "primary", primary: true, accent: "interactive", secondary: "interactiveSecondary" },
            { tag: "viewer", primary: false, accent: "viewerAccent", secondary: "viewerSecondary" }
        ]
    }

    function test_roleCardDefaults(data) {
        const card = createTemporaryObject(roleCardComponent, testCase, { primaryAction: data.primary })
        compare(card.accent, Theme[data.accent])
        compare(card.accentSecondary, Theme[data.secondary])
    }

    function test_onlyTheButtonTriggers() {
        const card = createTemporaryObject(roleCardComponent, testCase)
        triggeredSpy.target = card
        triggeredSpy.clear()
        mouseClick(card, 30, 10)
        compare(triggeredSpy.count, 0)
        // The button is the last item of the card, across its full width.
        mouseClick(card, card.width / 2, card.height - card.bottomPadding - 10)
        compare(triggeredSpy.count, 1)
    }

    function test_borderLightsOnHoverAndKeyboardFocus() {
        const card = createTemporaryObject(roleCardComponent, testCase, { x: 10, y: 10 })
        mouseMove(testCase, 590, 390)
        verify(!card.active)
        mouseMove(card, 20, 20)
        tryVerify(() => card.active)
        tryVerify(() => Qt.colorEqual(card.background.border.color, Theme.withAlpha(card.accent, 0.9)))
        mouseMove(testCase, 590, 390)
        tryVerify(() => !card.active)
        card.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        tryVerify(() => card.active)
        triggeredSpy.target = card
        triggeredSpy.clear()
        keyClick(Qt.Key_Space)
        compare(triggeredSpy.count, 1)
    }

    function test_tileValueShrinksInsteadOfEliding_data() {
        return [
            { tag: "short value", value: "12 ms", width: 300, shrunk: false },
            { tag: "wider than the tile", value: "1234567.89 kbps", width: 160, shrunk: true },
            { tag: "wider even at the minimum", value: "123456789.123 kbps / 987654321 frames", width: 160, shrunk: true }
        ]
    }

    function test_tileValueShrinksInsteadOfEliding(data) {
        const tile = createTemporaryObject(tileComponent, testCase, { value: data.value, width: data.width })
        const label = findChild(tile, "valueLabel")
        compare(tile.implicitHeight, 70)
        compare(label.text, data.value)
        compare(label.elide, Text.ElideNone)
        waitForRendering(tile)
        // Sizes are compared within the half point that pixel rounding costs.
        if (data.shrunk) {
            verify(label.fontInfo.pointSize < Theme.headingPointSize - 2.5)
            verify(label.fontInfo.pointSize > Theme.captionPointSize - 0.5)
        } else {
            fuzzyCompare(label.fontInfo.pointSize, Theme.headingPointSize - 2, 0.5)
        }
    }

    function test_shadowLayers_data() {
        return [
            { tag: "none", steps: 0, strength: 0.6 },
            { tag: "single", steps: 1, strength: 0.6 },
            { tag: "default", steps: 6, strength: 0.6 },
            { tag: "no strength", steps: 6, strength: 0 }
        ]
    }

    function test_shadowLayers(data) {
        const shadow = createTemporaryObject(shadowComponent, testCase, { steps: data.steps, strength: data.strength })
        const layers = Array.from(shadow.children).filter(child => child.grow !== undefined)
        compare(layers.length, data.steps)
        if (data.steps === 0)
            return
        const outer = layers[layers.length - 1]
        compare(outer.grow, 22)
        compare(outer.y, -10)
        compare(outer.y + outer.height - shadow.height, 34)
        fuzzyCompare(layers[0].color.a, Math.min(1, data.strength * 1.7 / data.steps), 1e-3)
        compare(shadow.z, -1)
    }
}
