import QtQuick
import QtTest
import Korvendal

Item {
    id: root
    width: 800
    height: 400

    EventList { id: eventList; width: parent.width; height: parent.height }

    TestCase {
        name: "EventList"
        when: windowShown

        function rows(n, prefix) {
            const out = []
            for (let i = 0; i < n; ++i)
                out.push({ day: "01", daytime: "", title: prefix + i, copied: false,
                           holiday: false, sunday: false })
            return out
        }

        function test_flat_rows_and_scroll_position_kept_on_reload() {
            Ui.set_event_rows(rows(200, "E"))
            const list = findChild(eventList, "eventListView")
            tryCompare(list, "count", 200)
            compare(list.Accessible.role, Accessible.List)
            wait(50)
            list.positionViewAtIndex(50, ListView.Beginning)
            tryCompare(list, "contentY", 1900)
            // The same view replaced by a reload: the user stays where they were.
            Ui.set_event_rows(rows(200, "R"))
            wait(50)
            compare(list.contentY, 1900)
            // A shorter list: as far down as it goes.
            Ui.set_event_rows(rows(20, "S"))
            wait(50)
            verify(list.contentY <= Math.max(0, 20 * 38 - list.height))
            // Rows are 38 px apart, all of them.
            list.positionViewAtBeginning()
            const first = list.itemAtIndex(0)
            compare(first.height, 38)
            Ui.set_event_rows([])
            tryCompare(list, "count", 0)
        }

        // More rows than fit: the vertical bar shows without scrolling and the rows end at it.
        function test_scroll_bar_shows_while_rows_are_hidden() {
            const list = findChild(eventList, "eventListView")
            const bar = findChild(eventList, "eventListScrollBar")
            Ui.set_event_rows(rows(9, "E"))
            tryCompare(list, "count", 9)
            eventList.height = 8 * 38 + 20
            wait(50)
            verify(bar.visible)
            compare(bar.contentItem.opacity > 0, true)
            compare(bar.width, 14)
            compare(list.itemAtIndex(0).width, list.width - 14)
            verify(!findChild(eventList, "eventListHorizontalScrollBar").visible)
            eventList.height = 9 * 38
            wait(50)
            verify(!bar.visible)
            compare(list.itemAtIndex(0).width, list.width)
            eventList.height = Qt.binding(() => root.height)
            Ui.set_event_rows([])
            tryCompare(list, "count", 0)
        }
    }
}
