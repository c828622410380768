import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import Korvendal

// The free-space dialog and its rows against a filled AppWindow.
Item {
    id: root
    width: 1024
    height: 600

    Component {
        id: dialogComponent
        FreeSpaceDialog {}
    }

    UiTestCase {
        name: "FreeSpaceDialog"
        when: windowShown

        property var dialog: null

        function init() {
            Calls.set_stick_rows(8, true)
            App.stick_summary_text = "8 Einträge · 4 ausgewählt (16 MB)"
            App.free_space_mb_text = ""
            dialog = dialogComponent.createObject(Overlay.overlay)
            dialog.open()
            tryVerify(() => dialog.opened, Patience)
            Calls.clear()
        }
        function cleanup() {
            if (dialog)
                dialog.close()
            dialog = null
        }
        function child(name) {
            return findChild(dialog.contentItem, name)
        }
        function row(i) {
            const list = child("freeSpaceList")
            list.positionViewAtIndex(i, ListView.Contain)
            let found = null
            tryVerify(() => (found = findChild(list, "freeSpaceRow" + i)) !== null, Patience)
            return found
        }

        function test_geometry_and_texts() {
            compare(dialog.x, 200)
            compare(dialog.y, 110)
            compare(dialog.width, 560)
            compare(dialog.height, 360)
            const origin = dialog.background.mapToItem(null, 0, 0)
            compare(origin.x, 200)
            compare(origin.y, 110)
            compare(dialog.background.color, "#20252c")
            compare(child("freeSpaceTitle").text, "Speicher auf dem USB-Stick freigeben")
            compare(child("freeSpaceSummary").text, "8 Einträge · 4 ausgewählt (16 MB)")
            compare(child("freeSpaceMbField").width, 90)
            compare(child("freeSpaceMbField").placeholderText, "MB")
            verify(child("freeSpaceDeleteButton").highlighted)
            // The action row sits against the right edge, the delete button last.
            const del = child("freeSpaceDeleteButton").mapToItem(dialog.background, 0, 0)
            const cancel = child("freeSpaceCancelButton").mapToItem(dialog.background, 0, 0)
            compare(del.x + child("freeSpaceDeleteButton").width, 560 - 16 - 8)
            verify(cancel.x < del.x)
        }

        function test_rows_follow_the_model() {
            compare(child("freeSpaceList").count, 8)
            const r = row(0)
            compare(findChild(r, "freeSpaceRowName").text, "📁 Eintrag 0")
            compare(findChild(r, "freeSpaceRowSize").text, "1 MB")
            verify(findChild(r, "freeSpaceRowCheck").checked)
            verify(!findChild(row(1), "freeSpaceRowCheck").checked)
            // Eight rows do not fit: they end where the scroll bar begins.
            compare(row(7).width, child("freeSpaceList").width - child("freeSpaceScrollBar").width)
            Calls.set_stick_rows(3, false)
            compare(child("freeSpaceList").count, 3)
            verify(!findChild(row(0), "freeSpaceRowCheck").checked)
        }

        function test_buttons_raise_and_keep_the_dialog_open_data() {
            return [
                { tag: "all", button: "freeSpaceSelectAllButton", call: "free_space_select_all(true)" },
                { tag: "none", button: "freeSpaceSelectNoneButton", call: "free_space_select_all(false)" },
                { tag: "oldest", button: "freeSpaceOldestButton", call: "free_space_preselect(0)" },
                { tag: "earliest", button: "freeSpaceEarliestButton", call: "free_space_preselect(1)" },
                { tag: "delete", button: "freeSpaceDeleteButton", call: "delete_selected()" },
            ]
        }
        function test_buttons_raise_and_keep_the_dialog_open(d) {
            mouseClick(child(d.button))
            compare(Calls.log, [d.call])
            settled(root)
            verify(dialog.visible)
        }

        function test_row_check_box_raises_its_index() {
            mouseClick(findChild(row(7), "freeSpaceRowCheck"))
            compare(Calls.log, ["free_space_toggle(7)"])
            mouseClick(findChild(row(2), "freeSpaceRowCheck"))
            compare(Calls.log, ["free_space_toggle(7)", "free_space_toggle(2)"])
            verify(dialog.visible)
        }

        function test_megabyte_field_is_two_way() {
            const field = child("freeSpaceMbField")
            mouseClick(field)
            keyClick(Qt.Key_1)
            keyClick(Qt.Key_Comma)
            keyClick(Qt.Key_5)
            compare(App.free_space_mb_text, "1,5")
            App.free_space_mb_text = ""
            compare(field.text, "")
            App.free_space_mb_text = "250"
            compare(field.text, "250")
            verify(dialog.visible)
            compare(Calls.log, [])
        }

        function test_cancel_and_press_outside_close_click_inside_does_not() {
            mouseClick(child("freeSpaceTitle"))
            settled(root)
            verify(dialog.visible)
            mouseClick(child("freeSpaceCancelButton"))
            tryVerify(() => !dialog || !dialog.visible, Patience)
            dialog = dialogComponent.createObject(Overlay.overlay)
            dialog.open()
            tryVerify(() => dialog.opened, Patience)
            mousePress(root, 10, 10)
            mouseRelease(root, 10, 10)
            tryVerify(() => !dialog || !dialog.visible, Patience)
            compare(Calls.log, [])
        }

        function test_empty_list_keeps_its_room_and_buttons() {
            Calls.set_stick_rows(0, false)
            App.stick_summary_text = "Keine löschbaren Einträge auf dem Stick."
            compare(child("freeSpaceList").count, 0)
            verify(child("freeSpaceList").height >= 50)
            mouseClick(child("freeSpaceDeleteButton"))
            compare(Calls.log, ["delete_selected()"])
        }

        function test_long_summary_wraps_and_the_list_keeps_fifty() {
            App.stick_summary_text = "Eine sehr lange Meldung ".repeat(30)
            const summary = child("freeSpaceSummary")
            verify(summary.lineCount > 1)
            compare(summary.width, 528)
            verify(child("freeSpaceList").height >= 50)
        }

        // A tick makes the controller replace the rows: the list stays where the user was.
        function test_ticking_keeps_the_list_position_data() {
            return [
                { tag: "toggle", button: "", call: "free_space_toggle(24)" },
                { tag: "all", button: "freeSpaceSelectAllButton", call: "free_space_select_all(true)" },
                { tag: "preselection", button: "freeSpaceOldestButton", call: "free_space_preselect(0)" },
            ]
        }
        function test_ticking_keeps_the_list_position(d) {
            Calls.set_stick_rows(25, false)
            const list = child("freeSpaceList")
            tryCompare(list, "count", 25, Patience)
            list.positionViewAtEnd()
            const bottom = list.contentY
            verify(bottom > 0)
            if (d.button === "")
                mouseClick(findChild(row(24), "freeSpaceRowCheck"))
            else
                mouseClick(child(d.button))
            compare(Calls.log, [d.call])
            Calls.set_stick_rows(25, true)
            settled(root)
            compare(list.contentY, bottom)
            verify(findChild(list, "freeSpaceRow24") !== null)
            // Fewer rows: as far down as they go.
            Calls.set_stick_rows(3, false)
            settled(root)
            compare(list.contentY, list.originY)
        }

        // The bar is there whenever rows are hidden, without scrolling, and beside the rows.
        function test_scroll_bar_shows_while_rows_are_hidden() {
            const list = child("freeSpaceList")
            const bar = child("freeSpaceScrollBar")
            Calls.set_stick_rows(5, false)
            tryCompare(list, "count", 5, Patience)
            settled(root)
            verify(list.contentHeight > list.height, "five rows do not fit")
            verify(bar.visible)
            compare(bar.contentItem.opacity > 0, true)
            const r = row(0)
            const size = findChild(r, "freeSpaceRowSize")
            fuzzyCompare(r.width, list.width - bar.width, 0.5)
            verify(size.mapToItem(list, 0, 0).x + size.width <= bar.x)
            Calls.set_stick_rows(1, false)
            tryCompare(list, "count", 1, Patience)
            settled(root)
            verify(!bar.visible)
            compare(row(0).width, list.width)
        }
    }
}
