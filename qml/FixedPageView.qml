pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic

// A scroll view that never scrolls: pages lay out for the fixed window and cut off what does not fit.
ScrollView {
    id: root

    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    ScrollBar.vertical.policy: ScrollBar.AlwaysOff

    Binding {
        target: root.contentItem
        property: "interactive"
        value: false
        when: root.contentItem !== null
    }

    Binding {
        target: root.contentItem
        property: "contentY"
        value: 0
        when: root.contentItem !== null
    }
}
