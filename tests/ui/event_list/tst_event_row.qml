import QtQuick
import QtTest
import "../common"
import Korvendal

Item {
    id: root
    width: 800
    height: 200

    Component {
        id: rowComponent
        EventRow { width: 800 }
    }

    UiTestCase {
        name: "EventRow"
        when: windowShown

        function make(fields) {
            const props = Object.assign({ index: 0, day: "", daytime: "", title: "",
                                          copied: false, holiday: false, sunday: false }, fields)
            const row = createTemporaryObject(rowComponent, root, props)
            settled(row)
            return row
        }

        function init() { Ui.clear() }

        function test_cells_and_title_position() {
            for (const fields of [{ day: "20", daytime: "Morgen", title: "Ostern" },
                                  { day: "", daytime: "", title: "Tagung" }]) {
                const row = make(fields)
                compare(row.height, 38)
                const day = findChild(row, "dayText")
                const daytime = findChild(row, "daytimeText")
                const title = findChild(row, "titleText")
                compare(day.mapToItem(row, 0, 0).x, 10)
                compare(day.width, 38)
                compare(daytime.width, 92)
                compare(title.mapToItem(row, 0, 0).x, 156)
                compare(title.mapToItem(row, 0, 0).y, 8)
                compare(title.height, 22)
                compare(title.text, fields.title)
                compare(title.Accessible.name, fields.title)
                compare(title.Accessible.role, Accessible.StaticText)
            }
        }

        // A time of day longer than its cell ends in "…", as a title does, instead of being cut.
        function test_a_long_daytime_is_elided() {
            const daytime = findChild(make({ day: "13", daytime: "Festgottesdienst", title: "X" }),
                                      "daytimeText")
            compare(daytime.width, 92)
            compare(daytime.elide, Text.ElideRight)
            verify(daytime.truncated)
            compare(daytime.text, "Festgottesdienst")
            verify(!findChild(make({ daytime: "Abend" }), "daytimeText").truncated)
        }

        function test_background_marks() {
            const cases = [
                { holiday: true, sunday: true, colour: "#3a3320" },
                { holiday: true, sunday: false, colour: "#3a3320" },
                { holiday: false, sunday: true, colour: "#2a3a2a" },
            ]
            for (const c of cases)
                compare(String(make({ holiday: c.holiday, sunday: c.sunday }).color), c.colour)
            compare(make({}).color.a, 0)
        }

        function test_copied_mark() {
            const marked = findChild(make({ copied: true }), "copiedText")
            compare(marked.text, "✓ kopiert")
            compare(String(marked.color), "#5fd35f")
            const plain = findChild(make({ copied: false }), "copiedText")
            compare(plain.text, "")
        }

        function test_button_opens_the_rows_items() {
            const row = make({ index: 5, title: "X" })
            const button = findChild(row, "itemsButton")
            compare(button.text, "☰")
            compare(button.tooltipText, "Einzelbeiträge anzeigen")
            verify(button.width >= 32)
            compare(button.mapToItem(row, 0, 0).x + button.width, 790)
            mouseClick(button)
            compare(Ui.raised(), ["show_event_items:5"])
            // The rest of the row does not react.
            mouseClick(findChild(row, "titleText"))
            compare(Ui.raised(), ["show_event_items:5"])
        }
    }
}
