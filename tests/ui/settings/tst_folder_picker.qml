import QtQuick
import QtTest
import "../common"
import Korvendal

Item {
    id: root
    width: 1024
    height: 600

    Component {
        id: pageComponent
        FolderPickerPage { width: root.width; height: root.height }
    }

    UiTestCase {
        name: "FolderPickerPage"
        when: windowShown

        // The window object is shared with the other files' tests: leave it as found.
        function cleanup() { init() }
        function init() {
            App.folder_picker_path = ""
            App.folder_picker_type_name = ""
            App.folder_picker_status_text = ""
            Calls.set_folders([])
            Calls.take()
        }
        function page() {
            const p = createTemporaryObject(pageComponent, root)
            settled(p)
            return p
        }
        function topOf(item) { return item.mapToItem(root, 0, 0).y }
        function xIn(item) { return item.mapToItem(root, 0, 0).x }
        function entries(p) {
            const out = []
            const column = findChild(p, "folderPickerColumn")
            for (let i = 0; i < column.children.length; ++i)
                if (column.children[i].objectName === "folderPickerEntry")
                    out.push(column.children[i])
            return out
        }
        function entryButton(entry) { return findChild(entry, "folderPickerEntryButton") }

        function test_opening_state_and_layout() {
            App.folder_picker_status_text = "Lade …"
            const p = page()
            const title = findChild(p, "folderPickerTitle")
            const path = findChild(p, "folderPickerPathLine")
            const status = findChild(p, "folderPickerStatusLine")
            const up = findChild(p, "folderPickerUpRow")
            const spacer = findChild(p, "folderPickerSpacer")
            const bottom = findChild(p, "folderPickerBottomRow")
            const name = findChild(p, "folderPickerNameField")
            compare(title.text, "Nextcloud-Ordner wählen")
            compare(title.font.pixelSize, 18)
            compare(String(title.color), "#ffffff")
            compare(path.text, "Pfad: /")
            compare(String(path.color), "#c8ccd2")
            verify(status.visible)
            compare(status.text, "Lade …")
            compare(entries(p).length, 0)
            compare(spacer.height, 6)
            compare(name.text, "")
            compare(name.placeholderText, "Name für diesen Typ")
            // Column: 14 px in, 28 px narrower, 10 px between cells from y 14.
            const header = findChild(p, "folderPickerHeaderRow")
            compare(topOf(header), 14)
            for (const item of [header, path, status, up, bottom])
                compare(xIn(item), 14)
            compare(bottom.width, 1024 - 28)
            compare(topOf(path), topOf(header) + header.height + 10)
            compare(topOf(status), topOf(path) + path.height + 10)
            compare(topOf(up), topOf(status) + status.height + 10)
            // 26 px between the up row and the bottom row: spacing, spacer, spacing.
            compare(topOf(bottom), topOf(up) + up.height + 26)
            // Without a status its cell and its spacing are gone.
            App.folder_picker_status_text = ""
            settled(p)
            verify(!status.visible)
            compare(topOf(up), topOf(path) + path.height + 10)
            // The name field takes the row's room beside the take button.
            const take = findChild(p, "folderPickerTakeButton")
            verify(take.highlighted)
            compare(xIn(take) + take.width, 1024 - 14 - 8)
            verify(name.width >= 160)
        }

        function test_path_line_follows_the_path() {
            const p = page()
            const path = findChild(p, "folderPickerPathLine")
            App.folder_picker_path = "Gottesdienste/2024"
            compare(path.text, "Pfad: /Gottesdienste/2024")
        }

        function test_entries_raise_enter_with_their_path() {
            const p = page()
            Calls.set_folders([["2024", "Gottesdienste/2024"], ["2025", "Gottesdienste/2025"]])
            settled(p)
            const list = entries(p)
            compare(list.length, 2)
            compare(entryButton(list[0]).text, "📁 2024")
            compare(entryButton(list[1]).text, "📁 2025")
            mouseClick(entryButton(list[0]))
            compare(Calls.take(), ["folder_picker_enter(Gottesdienste/2024)"])
            // Entry geometry: 14 px in, the button 8 px into the entry, at least 32 px.
            compare(xIn(list[0]), 14)
            compare(list[0].width, 1024 - 28)
            compare(xIn(entryButton(list[0])), 22)
            verify(entryButton(list[0]).width >= 32)
            verify(list[0].height >= 48)
            // A new listing replaces the entries.
            Calls.set_folders([["Neu", "Neu"]])
            settled(p)
            compare(entries(p).length, 1)
            compare(entryButton(entries(p)[0]).text, "📁 Neu")
        }

        function test_buttons_raise_their_callbacks() {
            const p = page()
            mouseClick(findChild(p, "folderPickerUpButton"))
            mouseClick(findChild(p, "folderPickerBackButton"))
            compare(Calls.take(), ["folder_picker_up()", "close_folder_picker()"])
        }

        function test_name_follows_the_proposal_until_the_first_edit() {
            const p = page()
            const name = findChild(p, "folderPickerNameField")
            App.folder_picker_type_name = "Gottesdienste"
            compare(name.text, "Gottesdienste")
            App.folder_picker_type_name = "2024"
            compare(name.text, "2024")
            mouseClick(name)
            name.selectAll()
            for (const ch of "Predigten")
                keyClick(ch)
            compare(name.text, "Predigten")
            // A later proposal no longer reaches the field.
            App.folder_picker_type_name = "2025"
            compare(name.text, "Predigten")
            mouseClick(findChild(p, "folderPickerTakeButton"))
            compare(Calls.take(), ["folder_picker_take(Predigten)"])
            // A fresh page is bound again.
            p.destroy()
            wait(0)
            const again = page()
            compare(findChild(again, "folderPickerNameField").text, "2025")
            App.folder_picker_type_name = ""
            compare(findChild(again, "folderPickerNameField").text, "")
        }

        function test_take_passes_the_text_unchanged() {
            const p = page()
            App.folder_picker_type_name = "  Predigten "
            mouseClick(findChild(p, "folderPickerTakeButton"))
            compare(Calls.take(), ["folder_picker_take(  Predigten )"])
        }

        function test_a_long_list_scrolls_the_whole_page() {
            const rows = []
            for (let i = 0; i < 40; ++i)
                rows.push(["Ordner " + i, "Ordner " + i])
            Calls.set_folders(rows)
            const p = page()
            const flick = findChild(p, "folderPickerScrollView").contentItem
            verify(flick.contentHeight > p.height)
            const title = findChild(p, "folderPickerTitle")
            const before = topOf(title)
            flick.contentY = 200
            settled(p)
            compare(topOf(title), before - 200)
        }

        function test_accessibility() {
            App.folder_picker_status_text = "Fehler: Nicht verbunden"
            Calls.set_folders([["Gottesdienste", "Gottesdienste"]])
            const p = page()
            const texts = [["folderPickerTitle", "Nextcloud-Ordner wählen"],
                           ["folderPickerPathLine", "Pfad: /"],
                           ["folderPickerStatusLine", "Fehler: Nicht verbunden"]]
            for (const [id, label] of texts) {
                compare(findChild(p, id).Accessible.role, Accessible.StaticText, id)
                compare(findChild(p, id).Accessible.name, label, id)
            }
            const buttons = [["folderPickerBackButton", "‹ Zurück"],
                             ["folderPickerUpButton", "⬆ Übergeordnet"],
                             ["folderPickerTakeButton", "Diesen Ordner übernehmen"]]
            for (const [id, label] of buttons) {
                compare(findChild(p, id).Accessible.role, Accessible.Button, id)
                compare(findChild(p, id).Accessible.name, label, id)
            }
            compare(findChild(p, "folderPickerNameField").Accessible.role, Accessible.EditableText)
            const entry = entryButton(entries(p)[0])
            compare(entry.Accessible.role, Accessible.Button)
            compare(entry.Accessible.name, "📁 Gottesdienste")
        }
    }
}
