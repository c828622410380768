import QtQuick
import QtTest
import "../common"
import Korvendal

Item {
    id: root
    width: 800
    height: 400

    EventList { id: eventList; width: parent.width; height: parent.height }

    UiTestCase {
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
            tryCompare(list, "count", 200, Patience)
            compare(list.Accessible.role, Accessible.List)
            settled(root)
            list.positionViewAtIndex(50, ListView.Beginning)
            tryCompare(list, "contentY", 1900, Patience)
            // The same view replaced by a reload: the user stays where they were.
            Ui.set_event_rows(rows(200, "R"))
            settled(root)
            compare(list.contentY, 1900)
            // A shorter list: as far down as it goes (counted from the list's first row: rows
            // that go above the view move the origin).
            Ui.set_event_rows(rows(20, "S"))
            settled(root)
            verify(list.contentY - list.originY <= Math.max(0, 20 * 38 - list.height))
            // Rows are 38 px apart, all of them.
            list.positionViewAtBeginning()
            const first = list.itemAtIndex(0)
            compare(first.height, 38)
            Ui.set_event_rows([])
            tryCompare(list, "count", 0, Patience)
        }

        // A rebuild changes the rows on screen in place: the same delegates show the new rows
        // and the user stays where they were. Rows that go wait for reuse and come back.
        function test_rebuild_keeps_the_delegates_and_the_position() {
            const list = findChild(eventList, "eventListView")
            Ui.set_event_rows(rows(200, "E"))
            tryCompare(list, "count", 200, Patience)
            settled(root)
            list.positionViewAtIndex(50, ListView.Beginning)
            tryCompare(list, "contentY", 1900, Patience)
            const shown = list.itemAtIndex(52)
            verify(shown !== null)
            Ui.set_event_rows(rows(200, "R"))
            settled(root)
            compare(list.contentY, 1900)
            compare(list.itemAtIndex(52), shown)
            compare(findChild(shown, "titleText").text, "R52")
            // One row more at the top: it is inserted, and the position holds.
            const more = rows(201, "R")
            more[0].title = "Neu"
            for (let i = 1; i < 201; ++i)
                more[i].title = "R" + (i - 1)
            Ui.set_event_rows(more)
            settled(root)
            compare(list.count, 201)
            compare(list.contentY - list.originY, 1900)
            compare(findChild(list.itemAtIndex(50), "titleText").text, "R49")
            // A short list and the long one again: the rows on screen are delegates made before.
            list.positionViewAtBeginning()
            settled(root)
            const before = []
            for (let i = 0; i < list.contentItem.children.length; ++i)
                before.push(list.contentItem.children[i])
            Ui.set_event_rows(rows(2, "K"))
            tryCompare(list, "count", 2, Patience)
            settled(root)
            Ui.set_event_rows(rows(200, "G"))
            tryCompare(list, "count", 200, Patience)
            settled(root)
            for (let i = 0; i < 8; ++i) {
                verify(before.indexOf(list.itemAtIndex(i)) >= 0, "row " + i + " was built anew")
                compare(findChild(list.itemAtIndex(i), "titleText").text, "G" + i)
            }
            Ui.set_event_rows([])
            tryCompare(list, "count", 0, Patience)
        }

        // A new filter choice starts at the top, also when the rows change in place.
        function test_a_filter_choice_starts_at_the_top() {
            const list = findChild(eventList, "eventListView")
            Ui.set_event_rows(rows(200, "E"))
            tryCompare(list, "count", 200, Patience)
            settled(root)
            list.positionViewAtIndex(50, ListView.Beginning)
            tryCompare(list, "contentY", 1900, Patience)
            App.month_index = (App.month_index + 1) % 12
            Ui.set_event_rows(rows(150, "M"))
            tryCompare(list, "contentY", 0, Patience)
            settled(root)
            compare(list.contentY, 0)
            compare(findChild(list.itemAtIndex(0), "titleText").text, "M0")
            // The next reload keeps the position again.
            list.positionViewAtIndex(50, ListView.Beginning)
            tryCompare(list, "contentY", 1900, Patience)
            Ui.set_event_rows(rows(150, "N"))
            settled(root)
            compare(list.contentY, 1900)
            Ui.set_event_rows([])
            tryCompare(list, "count", 0, Patience)
        }

        // A row that goes while its tooltip shows takes the tooltip with it.
        function test_a_removed_row_leaves_no_tooltip() {
            const list = findChild(eventList, "eventListView")
            Ui.set_event_rows(rows(6, "E"))
            tryCompare(list, "count", 6, Patience)
            settled(root)
            const button = findChild(list.itemAtIndex(5), "itemsButton")
            button.hoverDelay = 10
            mouseMove(button, button.width / 2, button.height / 2)
            tryCompare(button, "tooltipShown", true, Patience)
            verify(button.openTooltip.visible)
            Ui.set_event_rows(rows(2, "E"))
            tryCompare(list, "count", 2, Patience)
            settled(root)
            compare(button.tooltipShown, false)
            compare(button.openTooltip, null)
            mouseMove(root, 1, 1)
            Ui.set_event_rows([])
            tryCompare(list, "count", 0, Patience)
        }

        // More rows than fit: the vertical bar shows without scrolling and the rows end at it.
        function test_scroll_bar_shows_while_rows_are_hidden() {
            const list = findChild(eventList, "eventListView")
            const bar = findChild(eventList, "eventListScrollBar")
            Ui.set_event_rows(rows(9, "E"))
            tryCompare(list, "count", 9, Patience)
            eventList.height = 8 * 38 + 20
            settled(root)
            verify(bar.visible)
            compare(bar.contentItem.opacity > 0, true)
            compare(bar.width, 14)
            compare(list.itemAtIndex(0).width, list.width - 14)
            verify(!findChild(eventList, "eventListHorizontalScrollBar").visible)
            eventList.height = 9 * 38
            settled(root)
            verify(!bar.visible)
            compare(list.itemAtIndex(0).width, list.width)
            eventList.height = Qt.binding(() => root.height)
            Ui.set_event_rows([])
            tryCompare(list, "count", 0, Patience)
        }
    }
}
