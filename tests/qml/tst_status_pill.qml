import QtQuick
import QtTest
import Quorvane.Ui

TestCase {
    id: testCase

    visible: true
    name: "StatusPill"
    when: windowShown

    Component {
        id: pillComponent

        StatusPill {
            text: ""
        }
    }

    function cleanup() {
        themeController.mode = 1
    }

    function test_tones_data() {
        return [
            { tag: "success", tone: "success", fg: "success", surface: "successSurface", live: true },
            { tag: "warning", tone: "warning", fg: "warning", surface: "warningSurface", live: false },
            { tag: "error", tone: "error", fg: "error", surface: "errorSurface", live: false },
            { tag: "info", tone: "info", fg: "interactive", surface: "", live: true },
            { tag: "neutral", tone: "neutral", fg: "contentMuted", surface: "", live: false },
            { tag: "capitalised", tone: "Success", fg: "contentMuted", surface: "", live: false },
            { tag: "empty", tone: "", fg: "contentMuted", surface: "", live: false }
        ]
    }

    function test_tones(data) {
        const pill = createTemporaryObject(pillComponent, testCase, { text: "● 已连接", tone: data.tone })
        compare(pill.foreground, Theme[data.fg])
        compare(pill.live, data.live)
        compare(pill.contentItem.children[0].visible, data.live)
        for (const mode of [1, 2]) {
            themeController.mode = mode
            if (data.surface !== "") {
                compare(pill.toneSurface, Theme[data.surface])
            } else {
                fuzzyCompare(pill.toneSurface.a, mode === 1 ? 0.14 : 0.1, 1e-3)
                fuzzyCompare(pill.toneSurface.r, Theme[data.fg].r, 1e-3)
            }
        }
    }

    function test_glyphIsDropped_data() {
        return [
            { tag: "filled glyph", text: "● 已连接", shown: "已连接" },
            { tag: "hollow glyph", text: "○  未共享", shown: "未共享" },
            { tag: "dotted glyph", text: "◌正在创建房间", shown: "正在创建房间" },
            { tag: "glyph only", text: "●", shown: "" },
            { tag: "blank before glyph", text: " ● x", shown: " ● x" },
            { tag: "second glyph stays", text: "● ○ x", shown: "○ x" },
            { tag: "no glyph", text: "plain", shown: "plain" }
        ]
    }

    function test_glyphIsDropped(data) {
        const pill = createTemporaryObject(pillComponent, testCase, { text: data.text })
        compare(pill.displayText, data.shown)
        compare(pill.implicitHeight, 24)
    }
}
