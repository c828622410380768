import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import Korvendal

// The whole window with pages that can push against its edges: the event detail page with a
// long title keeps the window's width, and the settings page comes back from the folder picker
// where it was left.
Item {
    id: root
    width: 1280
    height: 800

    Component {
        id: windowComponent
        Main {}
    }

    UiTestCase {
        name: "WindowPages"
        when: windowShown

        function cleanup() {
            App.event_selection_open = false
            App.event_selection_title = ""
            App.folder_picker_open = false
            App.settings_unlocked = false
            App.settings_mode = false
            Calls.take()
        }
        function openWindow(w, h) {
            const win = createTemporaryObject(windowComponent, root, {visible: true})
            verify(win)
            win.width = w
            win.height = h
            tryVerify(() => win.visible, Patience)
            return win
        }
        function find(win, name) {
            let found = null
            tryVerify(() => (found = findChild(win.contentItem, name)) !== null, Patience, name)
            return found
        }

        function test_detail_page_with_a_long_title_keeps_the_window_width_data() {
            return [{ tag: "1024x600", w: 1024, h: 600 }, { tag: "1280x800", w: 1280, h: 800 }]
        }
        function test_detail_page_with_a_long_title_keeps_the_window_width(d) {
            const win = openWindow(d.w, d.h)
            // 120 characters, words and all, as an album name can be.
            const title = "2026-12-13 " + "Gottesdienst mit Abendmahl und Taufe ".repeat(4)
                                                   .substring(0, 109)
            compare(title.length, 120)
            App.event_selection_title = title
            App.event_selection_open = true
            const page = find(win, "EventSelectionPage")
            settled(page)
            compare(win.width, d.w)
            compare(page.width, d.w)
            const shown = find(win, "titleText")
            compare(shown.text, title)
            verify(shown.truncated, "the title ends in an ellipsis")
            const copy = find(win, "copySelectionButton")
            const left = copy.mapToItem(win.contentItem, 0, 0).x
            compare(left, 14)
            compare(left + copy.width, d.w - 14)
            verify(copy.mapToItem(win.contentItem, 0, 0).y + copy.height <= d.h)
            const back = find(win, "backButton")
            verify(shown.mapToItem(win.contentItem, 0, 0).x + shown.width <= d.w - 14 - 8)
            verify(back.visible)
        }

        function test_settings_page_comes_back_from_the_folder_picker_where_it_was() {
            const win = openWindow(1024, 600)
            App.settings_mode = true
            App.settings_unlocked = true
            let view = find(win, "settingsScrollView")
            settled(view)
            const flick = view.contentItem
            verify(flick.contentHeight - flick.height > 700)
            const button = find(win, "folderPickerButton")
            // Scrolled so that the folder button is in view, as the user would.
            flick.contentY = button.mapToItem(flick.contentItem, 0, 0).y - 200
            const kept = flick.contentY
            verify(kept > 100)
            settled(view)
            mouseClick(button)
            compare(Calls.take(), ["open_folder_picker()"])
            App.folder_picker_open = true  // as the controller does
            tryVerify(() => findChild(win.contentItem, "SettingsPage") === null, Patience)
            App.folder_picker_open = false
            view = find(win, "settingsScrollView")
            tryCompare(view.contentItem, "contentY", kept, Patience)
            // A new opening of the settings starts at the top again.
            App.settings_mode = false
            tryVerify(() => findChild(win.contentItem, "SettingsPage") === null, Patience)
            App.settings_mode = true
            view = find(win, "settingsScrollView")
            settled(view)
            compare(view.contentItem.contentY, 0)
        }
    }
}
