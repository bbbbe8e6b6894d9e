pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic

// Pages lay out for the fixed window, so the view normally stays still: no dragging, no flicking, no
// scroll bar, the content pinned at the top. Text metrics differ between platforms' fonts, though, and
// content that comes out taller than the view would leave its lower controls out of reach. Only then
// does the view scroll, by wheel or scroll bar, and it follows keyboard focus to a control out of sight.
ScrollView {
    id: root

    readonly property bool overflowing: contentHeight > availableHeight

    // Moves the content just far enough for `item`, a descendant of it, to be seen whole, with a page
    // margin of its surroundings so that the labels beside it come along.
    function reveal(item) {
        const flick = root.contentItem as Flickable
        if (!root.overflowing || flick === null || item === null)
            return
        let ancestor = item.parent
        while (ancestor !== null && ancestor !== flick.contentItem)
            ancestor = ancestor.parent
        if (ancestor === null)
            return
        const top = item.mapToItem(flick.contentItem, 0, 0).y
        const bottom = top + item.height
        if (top < flick.contentY)
            flick.contentY = Math.max(0, top - Theme.pageInset)
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(bottom + Theme.pageInset - flick.height, flick.contentHeight - flick.height)
    }

    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    ScrollBar.vertical.policy: root.overflowing ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff

    Binding {
        target: root.contentItem
        property: "interactive"
        value: root.overflowing
        when: root.contentItem !== null
    }

    Binding {
        target: root.contentItem
        property: "contentY"
        value: 0
        when: root.contentItem !== null && !root.overflowing
    }

    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            root.reveal(root.Window.activeFocusItem)
        }
    }
}
