import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import Korvendal

// The copy progress row and the cancel-copy dialog it opens.
Item {
    id: root
    width: 1024
    height: 600

    Loader {
        id: cell
        width: 700
        active: App.copy_active
        sourceComponent: Component { CopyProgressRow {} }
    }

    UiTestCase {
        name: "CopyProgress"
        when: windowShown

        function init() {
            CancelCopySlot.close()
            App.copy_status_text = ""
            App.copy_done = 0
            App.copy_total = 0
            App.copy_progress = 0
            App.copy_cancelling = false
            App.usb_service_text = ""
            App.copy_active = true
            Calls.clear()
            tryVerify(() => cell.item !== null, Patience)
        }
        function cleanup() {
            CancelCopySlot.close()
            App.copy_active = false
        }

        function openDialog() {
            mouseClick(findChild(cell.item, "copyCancelButton"))
            tryVerify(() => CancelCopySlot.dialog !== null && CancelCopySlot.dialog.opened, Patience)
            return CancelCopySlot.dialog
        }
        function dialogChild(dialog, name) {
            return findChild(dialog.contentItem, name)
        }

        function test_counter_and_bar_data() {
            return [
                { tag: "start", done: 0, total: 0, progress: 0, text: "Kopiere 0/0 …", bar: 0 },
                { tag: "part", done: 3, total: 12, progress: 0.25, text: "Kopiere 3/12 …", bar: 0.25 },
                { tag: "large", done: 1234, total: 5678, progress: 0.21875, text: "Kopiere 1234/5678 …", bar: 0.21875 },
                { tag: "above", done: 5, total: 4, progress: 1.25, text: "Kopiere 5/4 …", bar: 1 },
                { tag: "below", done: 0, total: 4, progress: -0.5, text: "Kopiere 0/4 …", bar: 0 },
            ]
        }
        function test_counter_and_bar(d) {
            App.copy_done = d.done
            App.copy_total = d.total
            App.copy_progress = d.progress
            const text = findChild(cell.item, "copyCounterText")
            const bar = findChild(cell.item, "copyProgressBar")
            compare(text.text, d.text)
            fuzzyCompare(bar.value, d.bar, 0.0001)
            compare(bar.Accessible.name, String(d.progress))
        }

        // Asked to stop, the job may take a minute: the row says so at once and offers no
        // second cancel until the copy has ended (the next copy's row offers it again).
        function test_cancelling_shows_at_once_and_disables_the_button() {
            App.copy_done = 2
            App.copy_total = 6
            const text = findChild(cell.item, "copyCounterText")
            const button = findChild(cell.item, "copyCancelButton")
            verify(button.enabled)
            App.copy_cancelling = true
            compare(text.text, "Wird abgebrochen …")
            verify(!button.enabled)
            mouseClick(button)
            settled(root)
            compare(CancelCopySlot.dialog, null)
            // The counts go on underneath.
            App.copy_done = 3
            App.copy_progress = 0.5
            compare(text.text, "Wird abgebrochen …")
            fuzzyCompare(findChild(cell.item, "copyProgressBar").value, 0.5, 0.0001)
            App.copy_cancelling = false
            compare(text.text, "Kopiere 3/6 …")
            verify(button.enabled)
        }

        // While the service gives no answer the row claims no running copy: the state is not
        // known and the cancel, which could not reach the service, is not offered.
        function test_a_silent_service_leaves_the_state_unknown() {
            App.copy_done = 2
            App.copy_total = 4
            const text = findChild(cell.item, "copyCounterText")
            const button = findChild(cell.item, "copyCancelButton")
            App.usb_service_text = "Dienst antwortet nicht: Zeitüberschreitung beim Warten auf den Dienst"
            compare(text.text, "Stand unbekannt – Dienst nicht erreichbar")
            verify(!button.enabled)
            App.copy_cancelling = true
            compare(text.text, "Stand unbekannt – Dienst nicht erreichbar")
            App.copy_cancelling = false
            App.usb_service_text = ""
            compare(text.text, "Kopiere 2/4 …")
            verify(button.enabled)
        }

        function test_large_counts_narrow_the_bar_not_the_button() {
            const bar = findChild(cell.item, "copyProgressBar")
            const button = findChild(cell.item, "copyCancelButton")
            const narrowBar = bar.width
            const buttonWidth = button.width
            App.copy_done = 123456789
            App.copy_total = 987654321
            tryVerify(() => bar.width < narrowBar, Patience)
            compare(button.width, buttonWidth)
            verify(button.width >= 32)
            compare(button.text, "✖ Abbrechen")
        }

        function test_row_is_built_fresh_for_every_copy() {
            const first = cell.item
            App.copy_active = false
            tryVerify(() => cell.item === null, Patience)
            App.copy_done = 7
            App.copy_total = 9
            App.copy_active = true
            tryVerify(() => cell.item !== null, Patience)
            verify(cell.item !== first)
            compare(findChild(cell.item, "copyCounterText").text, "Kopiere 7/9 …")
        }

        function test_dialog_geometry_and_texts() {
            App.copy_status_text = "Titel 03.mp3"
            const dialog = openDialog()
            compare(dialog.x, 230)
            compare(dialog.y, 160)
            compare(dialog.width, 520)
            compare(dialog.height, 250)
            const frame = dialog.background
            const origin = frame.mapToItem(null, 0, 0)
            compare(origin.x, 230)
            compare(origin.y, 160)
            compare(frame.color, "#20252c")
            compare(frame.border.color, "#3a4150")
            compare(dialogChild(dialog, "cancelCopyTitle").text, "Kopieren abbrechen?")
            compare(dialogChild(dialog, "cancelCopyStatus").text, "Gerade wird kopiert: Titel 03.mp3")
            App.copy_status_text = ""
            compare(dialogChild(dialog, "cancelCopyStatus").text, "Gerade wird kopiert: ")
            verify(dialogChild(dialog, "cancelCopyContinueButton").highlighted)
            compare(dialogChild(dialog, "cancelCopyFinishButton").width, 488)
            compare(dialogChild(dialog, "cancelCopyRollbackButton").width, 488)
        }

        function test_buttons_raise_then_close_data() {
            return [
                { tag: "finish", button: "cancelCopyFinishButton", calls: ["cancel_copy(false)"] },
                { tag: "rollback", button: "cancelCopyRollbackButton", calls: ["cancel_copy(true)"] },
                { tag: "continue", button: "cancelCopyContinueButton", calls: [] },
            ]
        }
        function test_buttons_raise_then_close(d) {
            const dialog = openDialog()
            mouseClick(dialogChild(dialog, d.button))
            compare(Calls.log, d.calls)
            tryVerify(() => CancelCopySlot.dialog === null, Patience)
            tryVerify(() => !dialog || !dialog.visible, Patience)
        }

        function test_click_inside_and_press_outside_close_without_a_callback() {
            let dialog = openDialog()
            mouseClick(dialogChild(dialog, "cancelCopyTitle"))
            tryVerify(() => !dialog || !dialog.visible, Patience)
            dialog = openDialog()
            mousePress(root, 10, 10)
            mouseRelease(root, 10, 10)
            tryVerify(() => !dialog || !dialog.visible, Patience)
            compare(Calls.log, [])
        }

        function test_only_one_dialog_at_a_time() {
            const first = openDialog()
            // The button is under no dialog: a second opening replaces the first.
            CancelCopySlot.open(Overlay.overlay)
            const second = CancelCopySlot.dialog
            verify(second !== first)
            tryVerify(() => !first || !first.visible, Patience)
            verify(second.opened)
        }

        function test_dialog_outlives_the_row_and_still_cancels() {
            const dialog = openDialog()
            App.copy_active = false
            tryVerify(() => cell.item === null, Patience)
            verify(dialog.visible)
            mouseClick(dialogChild(dialog, "cancelCopyRollbackButton"))
            compare(Calls.log, ["cancel_copy(true)"])
        }

        function test_long_text_keeps_the_buttons_inside() {
            App.copy_status_text = "Fehler: " + "sehr langer Dateiname mit vielen Wörtern ".repeat(20)
            const dialog = openDialog()
            compare(dialog.height, 250)
            for (const name of ["cancelCopyFinishButton", "cancelCopyRollbackButton",
                                "cancelCopyContinueButton"]) {
                const b = dialogChild(dialog, name)
                const p = b.mapToItem(dialog.background, 0, 0)
                verify(p.y >= 0, name)
                verify(p.y + b.height <= 250, name + " ends at " + (p.y + b.height))
            }
            const status = dialogChild(dialog, "cancelCopyStatus")
            const s = status.mapToItem(dialog.background, 0, 0)
            verify(s.y + status.height <= dialogChild(dialog, "cancelCopyFinishButton")
                   .mapToItem(dialog.background, 0, 0).y)
            mouseClick(dialogChild(dialog, "cancelCopyFinishButton"))
            compare(Calls.log, ["cancel_copy(false)"])
        }
    }
}
