import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import Korvendal

Item {
    id: root
    width: 1024
    height: 600

    Component {
        id: pageComponent
        SettingsPage { width: root.width; height: root.height }
    }

    UiTestCase {
        name: "SettingsPage"
        when: windowShown

        function init() {
            root.width = 1024
            root.height = 600
            App.settings_status_text = ""
            App.login_flow_url = ""
            App.settings_https_port = 8443
            App.settings_holiday_year = 2026
            App.settings_nextcloud_url = "https://alt.example.org"
            App.settings_cache_path = "/var/cache/korvendal"
            App.new_holiday_date = ""
            App.new_holiday_name = ""
            Calls.set_event_types([])
            Calls.set_holidays([])
            Calls.take()
        }
        function page() {
            const p = createTemporaryObject(pageComponent, root)
            settled(p)
            return p
        }
        function bottomOf(item) { return item.mapToItem(root, 0, 0).y + item.height }
        function topOf(item) { return item.mapToItem(root, 0, 0).y }
        // Scrolls the page so that `item` is on screen (a click elsewhere reaches nothing).
        function reveal(p, item) {
            const flick = findChild(p, "settingsScrollView").contentItem
            const y = item.mapToItem(flick.contentItem, 0, 0).y
            flick.contentY = Math.max(0, Math.min(y - 100, flick.contentHeight - flick.height))
            settled(root)
        }
        function click(p, item) { reveal(p, item); mouseClick(item) }
        function type(text) {
            for (const ch of text)
                keyClick(ch === "-" ? Qt.Key_Minus : ch)
        }
        function xIn(item) { return item.mapToItem(root, 0, 0).x }

        function test_fields_line_up_at_254() {
            const p = page()
            for (const name of ["httpsPortField", "concurrencyField", "updateHourField",
                                "cachePathField", "cacheUpperField", "cacheLowerField",
                                "weightAgeField", "weightUsageField", "serverUrlField",
                                "haUrlField", "haDashboardField", "loadDashboardsButton",
                                "haUserField", "haPasswordField", "haButtonLabelField"])
                compare(xIn(findChild(p, name)), 254, name)
            // Rows and column children span the column: 14 px in, 28 px narrower.
            compare(xIn(findChild(p, "headerRow")), 14)
            compare(findChild(p, "headerRow").width, 1024 - 28)
            // A field's cell is 8 px below its row's top and 16 px lower than the row.
            const row = findChild(p, "httpsPortRow")
            const spin = findChild(p, "httpsPortField")
            compare(topOf(spin) - topOf(row), 8)
            // "Speichern" ends 22 px from the right edge.
            const save = findChild(p, "saveButton")
            compare(xIn(save) + save.width, 1024 - 22)
            verify(save.highlighted)
        }

        function test_sections_are_30_px_apart_and_rows_12() {
            const p = page()
            const pairs = [["weightUsageRow", "eventTypesTitle"], ["folderChoiceRow", "holidaysTitle"],
                           ["statutoryHolidaysRow", "nextcloudTitle"],
                           ["nextcloudActionsRow", "homeAssistantTitle"], ["autoInstallCheck", "cacheTitle"]]
            for (const [a, b] of pairs)
                compare(topOf(findChild(p, b)) - bottomOf(findChild(p, a)), 30, a + " → " + b)
            // With no event types and no holidays the titles are followed by the add rows.
            compare(topOf(findChild(p, "newEventTypeRow")) - bottomOf(findChild(p, "eventTypesTitle")), 12)
            compare(topOf(findChild(p, "newHolidayRow")) - bottomOf(findChild(p, "holidaysTitle")), 12)
            compare(topOf(findChild(p, "headerRow")), 14)
        }

        function test_status_line_is_inserted_above_the_save_row() {
            const p = page()
            const kiosk = findChild(p, "haKioskRow")
            const save = findChild(p, "saveRow")
            const before = topOf(save)
            compare(before - bottomOf(kiosk), 12)
            App.settings_status_text = "Speichern fehlgeschlagen: " + "x".repeat(300)
            settled(root)
            const cell = findChild(p, "settingsStatusCell")
            verify(cell.visible)
            const line = findChild(p, "settingsStatusLine")
            compare(line.color, "#c8ccd2")
            compare(line.lineCount, 1)
            compare(topOf(cell) - bottomOf(kiosk), 12)
            compare(topOf(save) - bottomOf(cell), 12)
            compare(topOf(save), before + cell.height + 12)
            App.settings_status_text = ""
            settled(root)
            verify(!cell.visible)
            compare(topOf(save), before)
        }

        function test_the_places_of_the_login_flow_dialog_and_the_found_list() {
            const p = page()
            const actions = findChild(p, "nextcloudActionsRow")
            const flow = findChild(p, "loginFlowDialogCell")
            verify(!flow.visible)
            App.login_flow_url = " "
            settled(root)
            verify(flow.visible)
            compare(topOf(flow) - bottomOf(actions), 12)
            App.login_flow_url = ""
            verify(!flow.visible)
            verify(!findChild(p, "foundDashboardsCell").visible)
        }

        function test_spin_boxes_show_plain_digits() {
            const p = page()
            const spin = findChild(p, "httpsPortField")
            compare(spin.value, 8443)
            compare(spin.contentItem.text, "8443")
            compare(findChild(p, "holidayYearField").contentItem.text, "2026")
            compare(spin.from, 1)
            compare(spin.to, 65535)
            // Two-way: a step writes the window's value.
            spin.increase()
            spin.valueModified()
            compare(App.settings_https_port, 8444)
        }

        function test_webui_uses_the_unsaved_port() {
            const p = page()
            App.settings_https_port = 443
            mouseClick(findChild(p, "webUiButton"))
            compare(Calls.take(), ["open_external(https://localhost:443/)"])
        }

        function test_save_passes_the_typed_one_way_texts() {
            const p = page()
            const server = findChild(p, "serverUrlField")
            const cache = findChild(p, "cachePathField")
            compare(server.text, "https://alt.example.org")
            server.selectAll(); server.forceActiveFocus()
            keyClick(Qt.Key_Delete)
            type("x")
            cache.text = "  /neu "
            click(p, findChild(p, "saveButton"))
            click(p, findChild(p, "connectNextcloudButton"))
            compare(Calls.take(), ["save_settings(x,   /neu )", "connect_nextcloud(x)"])
            compare(App.settings_nextcloud_url, "https://alt.example.org")
            compare(App.settings_cache_path, "/var/cache/korvendal")
        }

        function test_event_type_rows() {
            Calls.set_event_types([["A", "/a", ""], ["B", "/b", "^B"], ["C", "/c", " "],
                                   ["D", "/d", ""], ["E", "/e", ""]])
            const p = page()
            const third = findChild(p, "eventTypeRow2")
            verify(third !== null)
            const texts = []
            const cells = third.children[0].children
            for (let i = 0; i < cells.length; ++i)
                if (cells[i].text !== undefined) texts.push(cells[i].text)
            compare(texts, ["C", "/c", "Filter:  ", "Entfernen"])
            const second = findChild(p, "eventTypeRow1")
            compare(second.children[0].children[2].text, "Filter: ^B")
            compare(findChild(p, "eventTypeRow0").children[0].children[2].text, "(kein Filter)")
            compare(second.children[0].children[0].width, 150)
            compare(second.children[0].children[2].width, 180)
            click(p, third.children[0].children[3])
            compare(Calls.take(), ["remove_event_type(2)"])
            compare(topOf(findChild(p, "eventTypeRow0")) - bottomOf(findChild(p, "eventTypesTitle")), 12)
        }

        function test_holiday_rows_and_form() {
            Calls.set_holidays([["2026-01-01", "Neujahr", true], ["2026-04-03", "Karfreitag", false]])
            const p = page()
            const second = findChild(p, "holidayRow1")
            const check = findChild(second, "holidayCheck")
            verify(!check.checked)
            verify(findChild(findChild(p, "holidayRow0"), "holidayCheck").checked)
            compare(second.children[0].children[1].width, 120)
            compare(second.children[0].children[1].color, "#c8ccd2")
            click(p, check)
            click(p, findChild(p, "holidayRow0").children[0].children[3])
            compare(Calls.take(), ["toggle_holiday(1)", "remove_holiday(0)"])

            const date = findChild(p, "newHolidayDateField")
            reveal(p, date)
            date.forceActiveFocus()
            type("2026-04-03")
            const name = findChild(p, "newHolidayNameField")
            name.forceActiveFocus()
            type("Karfreitag")
            compare(App.new_holiday_date, "2026-04-03")
            click(p, findChild(p, "addHolidayButton"))
            compare(Calls.take(), ["add_holiday(Karfreitag, 2026-04-03)"])
            App.new_holiday_date = ""  // the controller empties the form: the field follows
            compare(date.text, "")
            click(p, findChild(p, "statutoryHolidaysButton"))
            compare(Calls.take(), ["add_statutory_holidays(2026)"])
            // The two form fields share the row equally; the button keeps its width.
            fuzzyCompare(date.width, name.width, 1)
        }

        // The outcome of a list edit is shown beside the list that was edited (the page may be
        // scrolled far from "Speichern"); a save shows it only beside "Speichern".
        function test_a_list_store_is_said_beside_its_list() {
            Calls.set_event_types([["A", "/a", ""]])
            Calls.set_holidays([["2026-01-01", "Neujahr", true]])
            const p = page()
            const types = findChild(p, "eventTypesStatusCell")
            const holidays = findChild(p, "holidaysStatusCell")
            const failed = "Speichern fehlgeschlagen: Dienst antwortet nicht: Zeitüberschreitung"
            click(p, findChild(p, "eventTypeRow0").children[0].children[3])
            compare(Calls.take(), ["remove_event_type(0)"])
            App.settings_status_text = failed
            settled(root)
            verify(types.visible)
            verify(!holidays.visible)
            compare(types.item.text, failed)
            const row = findChild(p, "eventTypeRow0")
            verify(topOf(types) - bottomOf(row) < 200)
            click(p, findChild(findChild(p, "holidayRow0"), "holidayCheck"))
            verify(!types.visible)
            verify(holidays.visible)
            click(p, findChild(p, "saveButton"))
            verify(!types.visible)
            verify(!holidays.visible)
            verify(findChild(p, "settingsStatusCell").visible)
        }

        function test_accessibility() {
            const p = page()
            const pw = findChild(p, "haPasswordField")
            compare(pw.echoMode, TextInput.Password)
            verify(pw.Accessible.passwordEdit)
            compare(findChild(p, "saveButton").Accessible.name, "Speichern")
            compare(findChild(p, "settingsBackButton").Accessible.name, "‹ Zurück")
            compare(findChild(p, "cacheTitle").Accessible.name, "Lokaler Cache")
            compare(findChild(p, "cacheTitle").Accessible.role, Accessible.StaticText)
            compare(findChild(p, "cacheTitle").font.pixelSize, 16)
        }

        // As the lists: the bar is in view whenever the content is taller than the view, also
        // while nothing moves; with room for everything there is none.
        function test_scroll_bar_shows_whenever_the_content_does_not_fit() {
            const p = page()
            const view = findChild(p, "settingsScrollView")
            const bar = view.ScrollBar.vertical
            verify(view.contentItem.contentHeight > view.height)
            verify(!bar.active, "nothing scrolls")
            verify(bar.visible)
            verify(bar.contentItem.opacity > 0, "the thumb is drawn")
            compare(bar.width, 14)
            compare(bar.x + bar.width, root.width)
            root.height = 3000
            settled(p)
            tryVerify(() => !bar.visible, Patience)
        }

        // A save made at the end of the page puts "Gespeichert." above "Speichern": the page
        // scrolls so that the button stays whole on screen, with its status line.
        function test_save_button_stays_whole_after_a_save_data() {
            return [{ tag: "1024x600", w: 1024, h: 600 }, { tag: "1280x800", w: 1280, h: 800 }]
        }
        function test_save_button_stays_whole_after_a_save(d) {
            root.width = d.w
            root.height = d.h
            Calls.save_answers("Gespeichert.")
            const p = page()
            const flick = findChild(p, "settingsScrollView").contentItem
            flick.contentY = flick.contentHeight - flick.height
            settled(p)
            const save = findChild(p, "saveButton")
            verify(bottomOf(save) <= d.h)
            mouseClick(save)
            compare(App.settings_status_text, "Gespeichert.")
            const line = findChild(p, "settingsStatusLine")
            tryVerify(() => line !== null && line.visible, Patience)
            settled(p)
            tryVerify(() => bottomOf(save) <= d.h, Patience,
                      "Speichern ends at " + bottomOf(save) + " of " + d.h)
            verify(topOf(save) >= 0)
            verify(topOf(line) >= 0 && bottomOf(line) <= d.h)
            compare(Calls.take().filter(c => c.startsWith("save_settings")).length, 1)
        }

        function test_long_type_names_end_in_an_ellipsis() {
            Calls.set_event_types([["Männerfrühstück Öhringen und Umgebung", "/Männerfrühstück", ""]])
            const p = page()
            const name = findChild(findChild(p, "eventTypeRow0"), "typeNameText")
            compare(name.text, "Männerfrühstück Öhringen und Umgebung")
            compare(name.width, 150)
            compare(name.elide, Text.ElideRight)
            verify(name.truncated)
        }

        function test_a_narrow_window_scrolls_sideways() {
            root.width = 500
            const p = page()
            const view = findChild(p, "settingsScrollView")
            verify(view.contentWidth > view.width, "content " + view.contentWidth)
            // Labels keep 220 px and the fields their minimums.
            compare(xIn(findChild(p, "httpsPortField")), 254)
            verify(findChild(p, "newTypeNameField").width >= 160)
            root.width = 1024
        }
    }
}
