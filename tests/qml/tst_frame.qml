import QtQuick
import QtQuick.Controls
import QtTest
import Quorvane.Ui

TestCase {
    id: testCase

    visible: true
    name: "Frame"
    width: 1280
    height: 800
    when: windowShown

    Component {
        id: backgroundComponent

        AuroraBackground {
            height: 100
        }
    }

    Component {
        id: shellComponent

        AppShell {
            width: 1280
            height: 800
            activeRole: "Viewer"
        }
    }

    Component {
        id: pageViewComponent

        FixedPageView {
            property alias content: content
            property alias lastControl: lastControl

            width: 400
            height: 300
            topPadding: 20

            Rectangle {
                id: content

                implicitHeight: 250
                color: "grey"

                Item {
                    id: lastControl

                    y: content.height - height
                    width: 100
                    height: 30
                    activeFocusOnTab: true
                }
            }
        }
    }

    Component {
        id: iconComponent

        AppIcon {
            name: "check"
        }
    }

    function test_gridLineCount_data() {
        return [
            { tag: "1000", width: 1000, lines: 19 },
            { tag: "1008", width: 1008, lines: 19 },
            { tag: "56", width: 56, lines: 2 },
            { tag: "57", width: 57, lines: 3 }
        ]
    }

    function test_gridLineCount(data) {
        const grid = createTemporaryObject(backgroundComponent, testCase, { width: data.width })
        const verticals = Array.from(grid.children[0].children).filter(line => line.height === grid.height && line.width === 1)
        compare(verticals.length, data.lines)
        compare(verticals[verticals.length - 1].x, (data.lines - 1) * Theme.gridPitch)
        verify(grid.clip)
    }

    function test_railVisibility_data() {
        return [
            { tag: "1040 wide", width: 1040, immersive: false, rail: true },
            { tag: "1039 wide", width: 1039, immersive: false, rail: false },
            { tag: "immersive", width: 1280, immersive: true, rail: false }
        ]
    }

    function test_railVisibility(data) {
        const shell = createTemporaryObject(shellComponent, testCase, { width: data.width, immersive: data.immersive })
        const rail = findChild(shell, "navigationRail")
        const host = findChild(shell, "contentHost")
        compare(rail.visible, data.rail)
        waitForRendering(shell)
        compare(host.mapToItem(shell, 0, 0).x, data.rail ? Theme.navigationRailWidth : 0)
        compare(host.mapToItem(shell, 0, 0).y, data.immersive ? 0 : Theme.titleBarHeight)
    }

    function test_activeRoleGetsFocusAndRailSignals() {
        const shell = createTemporaryObject(shellComponent, testCase)
        const viewerButton = findChild(shell, "viewerButton")
        tryVerify(() => viewerButton.activeFocus)
        verify(viewerButton.current)
        verify(!viewerButton.visualFocus)
        const spy = createTemporaryObject(signalSpyComponent, testCase, { target: shell, signalName: "viewerRequested" })
        mouseClick(viewerButton)
        compare(spy.count, 1)
        shell.activeRole = "Nowhere"
        shell.focusActiveSection()
        verify(findChild(shell, "homeButton").activeFocus)
        verify(!findChild(shell, "homeButton").current)
    }

    // Content that fits stays pinned and still; only content taller than the view scrolls, so that
    // nothing in it is out of reach.
    function test_pageViewScrollsOnlyWhatOverflows_data() {
        return [
            { tag: "fits", content: 250, scrolls: false },
            { tag: "fills exactly", content: 280, scrolls: false },
            { tag: "one pixel taller", content: 281, scrolls: true },
            { tag: "taller", content: 600, scrolls: true }
        ]
    }

    function test_pageViewScrollsOnlyWhatOverflows(data) {
        const view = createTemporaryObject(pageViewComponent, testCase)
        view.content.implicitHeight = data.content
        const flick = view.contentItem
        compare(view.overflowing, data.scrolls)
        compare(flick.interactive, data.scrolls)
        compare(view.ScrollBar.vertical.policy, data.scrolls ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff)
        compare(view.ScrollBar.horizontal.policy, ScrollBar.AlwaysOff)

        // Far more notches than the content needs: the view stops at the content's end.
        for (let notch = 0; notch < 10; ++notch) {
            mouseWheel(view, 200, 150, 0, -120)
            verify(flick.contentY <= Math.max(0, data.content - flick.height))
        }
        tryVerify(() => !flick.moving)
        compare(flick.contentY, Math.max(0, data.content - flick.height))

        flick.contentY = 0
        view.lastControl.forceActiveFocus()
        verify(view.lastControl.activeFocus)
        const bottom = view.lastControl.mapToItem(flick, 0, view.lastControl.height).y
        verify(bottom <= flick.height, "last control ends at " + bottom + " of " + flick.height)
        if (!data.scrolls)
            compare(flick.contentY, 0)
        else
            compare(flick.contentY, data.content - flick.height)

        // Focus moving back up brings the top of the content back.
        view.content.forceActiveFocus()
        compare(flick.contentY, 0)
    }

    function test_pageViewReturnsToTopWhenContentShrinks() {
        const view = createTemporaryObject(pageViewComponent, testCase)
        view.content.implicitHeight = 600
        const flick = view.contentItem
        view.lastControl.forceActiveFocus()
        verify(flick.contentY > 0)
        view.content.implicitHeight = 250
        compare(view.overflowing, false)
        compare(flick.contentY, 0)
        compare(flick.interactive, false)
    }

    function test_titleBarDrivesTheWindowController() {
        const shell = createTemporaryObject(shellComponent, testCase)
        const moves = windowController.moves
        mousePress(shell, 300, 10, Qt.LeftButton)
        mouseRelease(shell, 300, 10, Qt.LeftButton)
        compare(windowController.moves, moves + 1)
        mousePress(shell, 300, 10, Qt.RightButton)
        mouseRelease(shell, 300, 10, Qt.RightButton)
        compare(windowController.moves, moves + 1)
        const closes = windowController.closes
        mouseClick(findChild(shell, "closeButton"))
        compare(windowController.closes, closes + 1)
        compare(windowController.moves, moves + 1)
    }

    Component {
        id: signalSpyComponent

        SignalSpy {}
    }

    function test_iconKeys_data() {
        return [
            { tag: "known", name: "check", drawn: true },
            { tag: "dot icon", name: "alert", drawn: true },
            { tag: "wrong case", name: "ChevronDown", drawn: false },
            { tag: "unknown", name: "nothing", drawn: false },
            { tag: "inherited name", name: "constructor", drawn: false },
            { tag: "empty", name: "", drawn: false }
        ]
    }

    function test_iconKeys(data) {
        const icon = createTemporaryObject(iconComponent, testCase, { name: data.name, size: 30 })
        compare(icon.implicitWidth, 30)
        compare(icon.implicitHeight, 30)
        const path = icon.children[0].children[0].data[0].pathElements[0].path
        compare(path !== "", data.drawn)
    }
}
