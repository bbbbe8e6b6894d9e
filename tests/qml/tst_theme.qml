import QtQuick
import QtTest
import Quorvane.Ui

TestCase {
    visible: true
    name: "Theme"

    function cleanup() {
        themeController.mode = 1
    }

    function test_tokensFollowTheController_data() {
        return [
            { tag: "dark", mode: 1, window: "#17191b", surface: "#1e2124", shadowOpacity: 0.6 },
            { tag: "light", mode: 2, window: "#f2f2f3", surface: "#e9e9ea", shadowOpacity: 0.14 }
        ]
    }

    function test_tokensFollowTheController(data) {
        themeController.mode = data.mode
        compare(Theme.dark, data.mode === 1)
        compare(Theme.window.toString(), data.window)
        compare(Theme.surface.toString(), data.surface)
        fuzzyCompare(Theme.shadowOpacity, data.shadowOpacity, 1e-9)
        // Metric tokens never change with the mode.
        compare(Theme.bodyPointSize, 12.5)
        compare(Theme.gridPitch, 56)
        compare(Theme.radiusPill, 999)
        compare(Theme.easingStandard, Easing.OutCubic)
    }

    function test_alphaFirstColours() {
        themeController.mode = 2
        // "#0A1D1F20" is #1D1F20 at alpha 10/255, not CSS's #0A1D1F.
        fuzzyCompare(Theme.gridLine.a, 10 / 255, 1e-3)
        fuzzyCompare(Theme.gridLine.r, 0x1D / 255, 1e-3)
        fuzzyCompare(Theme.gridLine.b, 0x20 / 255, 1e-3)
        fuzzyCompare(Theme.highlightEdge.a, 179 / 255, 1e-3)
        themeController.mode = 1
        fuzzyCompare(Theme.highlightEdge.a, 38 / 255, 1e-3)
    }

    function test_withAlphaReplacesAlpha() {
        const opaque = Theme.withAlpha(Theme.gridLine, 1)
        compare(opaque.a, 1)
        fuzzyCompare(opaque.r, Theme.gridLine.r, 1e-3)
        const half = Theme.withAlpha(Theme.gridLine, 0.5)
        fuzzyCompare(half.a, 0.5, 1e-3)
        const clear = Theme.withAlpha(Qt.color("#336699"), 0)
        compare(clear.a, 0)
        fuzzyCompare(clear.g, 0x66 / 255, 1e-3)
    }

    function test_blendMixesEveryChannel_data() {
        return [
            { tag: "ratio 0", ratio: 0, r: 1, a: 1 },
            { tag: "ratio 1", ratio: 1, r: 0, a: 0.5 },
            { tag: "ratio 0.5", ratio: 0.5, r: 0.5, a: 0.75 }
        ]
    }

    function test_blendMixesEveryChannel(data) {
        const mixed = Theme.blend(Qt.rgba(1, 0, 0, 1), Qt.rgba(0, 0, 1, 0.5), data.ratio)
        fuzzyCompare(mixed.r, data.r, 1e-3)
        fuzzyCompare(mixed.b, 1 - data.r, 1e-3)
        fuzzyCompare(mixed.a, data.a, 1e-3)
    }
}
