import QtQuick
import QtTest
import "../common"
import Korvendal

Item {
    id: root
    width: 1024
    height: 600

    EventSelectionPage { id: page; anchors.fill: parent }

    UiTestCase {
        name: "EventSelectionPage"
        when: windowShown

        function init() {
            root.width = 1024
            Ui.clear()
            App.event_selection_title = "2025-03-09 Predigt"
            Ui.set_event_item_rows([
                { index_text: "01", name: "A-Eingang.MP3", selected: true },
                { index_text: "02", name: "C-Segen.ogg", selected: true },
                { index_text: "03", name: "b-Lied.mp3", selected: true },
            ])
            settled(page)
        }

        function test_title_rows_and_layout() {
            const title = findChild(page, "titleText")
            compare(title.text, "2025-03-09 Predigt")
            compare(title.font.pixelSize, 18)
            compare(title.Accessible.name, "2025-03-09 Predigt")
            const list = findChild(page, "eventItemList")
            tryCompare(list, "count", 3, Patience)
            compare(list.Accessible.role, Accessible.List)
            // Header row (8 px padding) at the top, the list 10 px below it, taking the rest.
            const back = findChild(page, "backButton")
            compare(back.mapToItem(page, 0, 0).x, 22)
            compare(back.mapToItem(page, 0, 0).y, 22)
            compare(list.mapToItem(page, 0, 0).y, 22 + back.height + 8 + 10)
            compare(list.mapToItem(page, 0, 0).x, 14)
            compare(list.width, 1024 - 28)
            const copy = findChild(page, "copySelectionButton")
            compare(copy.width, 1024 - 28)
            compare(copy.mapToItem(page, 0, 0).y + copy.height, 600 - 14)
            const row = list.itemAtIndex(1)
            compare(findChild(row, "indexText").text, "02")
            compare(findChild(row, "indexText").width, 34)
            compare(findChild(row, "nameText").text, "C-Segen.ogg")
            verify(findChild(row, "itemCheckBox").checked)
        }

        // A title wider than the row ends in "…": the row, the list and the copy button keep
        // the page's width.
        function test_a_long_title_elides_inside_the_page_data() {
            return [{ tag: "1024", w: 1024 }, { tag: "1280", w: 1280 }]
        }
        function test_a_long_title_elides_inside_the_page(d) {
            root.width = d.w
            const longTitle = "2026-12-13 " + "Gottesdienst mit Abendmahl und Taufe ".repeat(4).substring(0, 109)
            compare(longTitle.length, 120)
            App.event_selection_title = longTitle
            settled(page)
            const title = findChild(page, "titleText")
            compare(title.text, longTitle)
            verify(title.truncated)
            const header = findChild(page, "headerRow")
            compare(header.width, d.w - 28 - 16)
            verify(title.mapToItem(page, 0, 0).x + title.width <= d.w - 22)
            const copy = findChild(page, "copySelectionButton")
            compare(copy.width, d.w - 28)
            compare(findChild(page, "eventItemList").width, d.w - 28)
        }

        function test_a_tap_flips_only_that_rows_mark() {
            const list = findChild(page, "eventItemList")
            tryCompare(list, "count", 3, Patience)
            const box = findChild(list.itemAtIndex(1), "itemCheckBox")
            mouseClick(box)
            compare(Ui.item_marks(), [true, false, true])
            verify(!box.checked)
            mouseClick(box)
            compare(Ui.item_marks(), [true, true, true])
            // The number and the name do not react.
            mouseClick(findChild(list.itemAtIndex(0), "nameText"))
            compare(Ui.item_marks(), [true, true, true])
            compare(Ui.raised(), [])
        }

        function test_buttons() {
            const copy = findChild(page, "copySelectionButton")
            compare(copy.text, "⬇  Auswahl auf USB kopieren")
            compare(copy.Accessible.name, "⬇  Auswahl auf USB kopieren")
            App.usb_ready = false
            verify(!copy.enabled)
            mouseClick(copy)
            compare(Ui.raised(), [])
            App.usb_ready = true
            verify(copy.enabled)
            // Marks do not matter for the button.
            mouseClick(findChild(findChild(page, "eventItemList").itemAtIndex(0), "itemCheckBox"))
            verify(copy.enabled)
            mouseClick(copy)
            const back = findChild(page, "backButton")
            compare(back.text, "‹ Zurück")
            mouseClick(back)
            compare(Ui.raised(), ["copy_selection", "close_event_selection"])
        }

        // More items than fit: the vertical bar is shown without scrolling and takes 14 px.
        function test_scroll_bar_shows_while_rows_are_hidden() {
            const list = findChild(page, "eventItemList")
            const bar = findChild(page, "eventItemScrollBar")
            tryCompare(list, "count", 3, Patience)
            verify(!bar.visible)
            compare(list.itemAtIndex(0).width, list.width)
            const many = []
            for (let i = 1; i <= 40; ++i)
                many.push({ index_text: String(i).padStart(2, "0"), name: "Teil " + i, selected: true })
            Ui.set_event_item_rows(many)
            tryCompare(list, "count", 40, Patience)
            settled(root)
            verify(bar.visible)
            compare(bar.contentItem.opacity > 0, true)
            compare(bar.width, 14)
            compare(list.itemAtIndex(0).width, list.width - 14)
            verify(!findChild(page, "eventItemHorizontalScrollBar").visible)
        }
    }
}
