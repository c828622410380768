import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import Korvendal

// The main page at the window's size, filled through `App`; `Calls` records what it raises.
Item {
    id: root
    width: 1024
    height: 600

    MainPage {
        id: page
        anchors.fill: parent
    }

    Component {
        id: windowComponent
        Main {}
    }

    readonly property var typeNames: [
        "Gottesdienste", "Konferenzen", "Jugendgottesdienste", "Seniorennachmittage",
        "Gemeindeversammlungen", "Konzerte", "Taufgottesdienste", "Bibelabende",
        "Frauenfrühstück", "Männerabende"
    ]

    UiTestCase {
        id: testCase
        name: "MainPage"
        when: windowShown

        function init() {
            App.event_type_names = ["Gottesdienste", "Konferenzen"]
            App.selected_type_index = 0
            App.status_text = ""
            App.usb_ready = false
            mouseMove(root, 600, 400)
            Calls.clear()
        }

        function item(name) {
            return findChild(page, name)
        }
        function sceneX(i) {
            return i.mapToItem(null, 0, 0).x
        }

        // A cancel the service did not take is said under the running copy's row, which then
        // offers no second cancel; the copy's own ending follows it.
        function test_a_cancel_that_did_not_take_is_said_under_the_row() {
            const refused = "Abbruch nicht mehr möglich – der Kopiervorgang wird abgeschlossen."
            App.copy_done = 5
            App.copy_total = 5
            App.copy_status_text = "Übernehme …"
            App.copy_active = true
            tryVerify(() => item("copyCancelButton") !== null, Patience)
            const button = item("copyCancelButton")
            verify(button.enabled)
            compare(item("copyCancelLine"), null)
            App.copy_cancel_text = refused
            tryVerify(() => item("copyCancelText") !== null, Patience)
            compare(item("copyCancelText").text, refused)
            verify(!button.enabled)
            compare(item("copyCounterText").text, "Kopiere 5/5 …")
            const row = item("copyProgressRow")
            tryVerify(() => item("copyCancelLine").height > 0
                      && item("copyCancelLine").mapToItem(null, 0, 0).y
                         >= row.mapToItem(null, 0, row.height).y, Patience)
            compare(item("copyOutcomeLine"), null)
            // The copy has ended: its ending shows, the refusal is gone.
            App.copy_status_text = "Fertig: 2024-03-10 Abend"
            App.copy_active = false
            tryVerify(() => item("copyCancelLine") === null, Patience)
            tryVerify(() => item("copyOutcomeText") !== null, Patience)
            compare(item("copyOutcomeText").text, "Fertig: 2024-03-10 Abend")
            App.copy_cancel_text = ""
            App.copy_status_text = ""
        }

        // Event type chips: one row as wide as the column's content; the window stays 1024 wide.
        function test_type_chips_share_the_row_data() {
            return [
                { tag: "two", count: 2 },
                { tag: "nine", count: 9 },
                { tag: "ten", count: 10 },
            ]
        }
        function test_type_chips_share_the_row(d) {
            App.event_type_names = root.typeNames.slice(0, d.count)
            settled(page)
            const selector = item("typeSelector")
            compare(selector.width, 1024 - 260 - 28)
            let natural = 16 + 8 * (d.count - 1)
            let x = 8
            for (let i = 0; i < d.count; ++i) {
                const chip = item("typeChip" + i)
                verify(chip !== null, "chip " + i)
                const at = chip.mapToItem(selector, 0, 0)
                compare(at.y, 8, "one row")
                compare(chip.height, selector.height - 16)
                fuzzyCompare(at.x, x, 1)
                verify(chip.width >= 32)
                verify(chip.width <= Math.ceil(chip.implicitWidth))
                natural += Math.ceil(chip.implicitWidth)
                x = at.x + chip.width + 8
            }
            if (natural <= selector.width) {
                // Room enough: every chip keeps its natural width, packed to the left.
                for (let i = 0; i < d.count; ++i)
                    compare(item("typeChip" + i).width, Math.ceil(item("typeChip" + i).implicitWidth))
            } else {
                // Too little room: the chips shrink and together end 8 before the row's end.
                fuzzyCompare(x - 8, selector.width - 8, 1)
            }
            verify(page.implicitWidth <= 1024, "page asks for " + page.implicitWidth)
        }

        function test_ten_types_keep_the_window_at_1024() {
            App.event_type_names = root.typeNames
            const win = createTemporaryObject(windowComponent, null)
            verify(win !== null)
            compare(win.width, 1024)
            App.event_type_names = ["Gottesdienste"]
            compare(win.width, 1024)
        }

        function test_a_long_status_line_keeps_the_title() {
            const title = item("headerTitle")
            const status = item("headerStatus")
            const refresh = item("refreshButton")
            App.status_text = "Lade aus Nextcloud …"
            tryCompare(status, "width", Math.ceil(status.implicitWidth), Patience)
            compare(sceneX(title), 14)
            verify(title.width >= title.implicitWidth)
            verify(!status.truncated)
            // Completeness results can be as long as the list of events they name.
            App.status_text = "Vollständigkeit: 12 von 14 Veranstaltungen vollständig; unvollständig: "
                    + "2026-03-01 Gottesdienst am Sonntag, 2026-03-08 Gottesdienst mit Taufe, "
                    + "2026-03-15 Konzert"
            settled(page)
            compare(sceneX(title), 14)
            fuzzyCompare(title.width, title.implicitWidth, 1)
            fuzzyCompare(sceneX(status), 14 + title.width + 8, 0.5)
            fuzzyCompare(sceneX(status) + status.width + 8, sceneX(refresh), 1)
            verify(status.truncated, "the status line is shortened with an ellipsis")
            compare(status.height, 28)
            compare(sceneX(item("settingsButton")) + item("settingsButton").width, 1024 - 14)
        }

        // Return and Enter press a focused push button as Space does.
        function test_return_and_enter_press_buttons_data() {
            return [
                { tag: "refresh/Return", name: "refreshButton", key: Qt.Key_Return, call: "refresh_events" },
                { tag: "refresh/Enter", name: "refreshButton", key: Qt.Key_Enter, call: "refresh_events" },
                { tag: "refresh/Space", name: "refreshButton", key: Qt.Key_Space, call: "refresh_events" },
                { tag: "completeness", name: "completenessButton", key: Qt.Key_Return, call: "check_completeness" },
                { tag: "browser", name: "browserButton", key: Qt.Key_Enter, call: "open_browser" },
                { tag: "settings", name: "settingsButton", key: Qt.Key_Return, call: "open_settings" },
                { tag: "chip", name: "typeChip1", key: Qt.Key_Return, call: "select_event_type(1)" },
                { tag: "copy", name: "copyButton", key: Qt.Key_Enter, call: "copy_event" },
                { tag: "free space", name: "freeSpaceButton", key: Qt.Key_Return, call: "open_free_space" },
            ]
        }
        function test_return_and_enter_press_buttons(d) {
            App.usb_ready = true
            wait(0)
            let target = item(d.name)
            if (target.button !== undefined)
                target = target.button  // the push button inside a tooltip button
            target.forceActiveFocus()
            verify(target.activeFocus)
            keyClick(d.key)
            compare(Calls.log, [d.call])
            if (page.freeSpaceDialog)
                page.freeSpaceDialog.close()
        }

        function test_a_disabled_button_ignores_return() {
            const copy = item("copyButton")
            copy.forceActiveFocus()
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            compare(Calls.log, [])
        }

        SignalSpy {
            id: tooltipChanges
            signalName: "openTooltipChanged"
        }

        function test_tooltip_stays_while_the_pointer_moves_inside() {
            const refresh = item("refreshButton")
            tooltipChanges.target = refresh
            mouseMove(refresh, 10, 6)
            tryVerify(() => refresh.openTooltip !== null, Patience)
            const tip = refresh.openTooltip
            tooltipChanges.clear()
            // Down and to the right, where the tooltip was drawn, and along the button.
            mouseMove(refresh, 14, 18)
            mouseMove(refresh, 40, 20)
            mouseMove(refresh, 80, 12)
            // More than twice the rest that builds a tooltip: the pause is what is tested.
            wait(1200)
            compare(refresh.openTooltip, tip)
            compare(tooltipChanges.count, 0, "the tooltip was neither closed nor built again")
            verify(tip.visible)
            // It stays 8 below the pointer's last position.
            const box = findChild(tip.background.parent, "tooltipBox")
            const pointer = refresh.mapToItem(null, 80, 12)
            compare(box.mapToItem(null, 0, 0), Qt.point(pointer.x, pointer.y + 8))
            mouseMove(root, 600, 400)
            tryVerify(() => refresh.openTooltip === null, Patience)
        }

        // Near the window's right edge the tooltip keeps its height (8 below the pointer) and
        // moves left only as far as it must to end at the edge: nothing of it is cut off.
        function test_tooltip_near_the_right_edge_stays_inside_the_window_data() {
            return [
                { tag: "completeness", name: "completenessButton" },
                { tag: "settings", name: "settingsButton" },
            ]
        }
        function test_tooltip_near_the_right_edge_stays_inside_the_window(d) {
            const button = item(d.name)
            const at = button.width - 6
            mouseMove(button, at, 10)
            tryVerify(() => button.openTooltip !== null, Patience)
            const tip = button.openTooltip
            const box = findChild(tip.background.parent, "tooltipBox")
            const pointer = button.mapToItem(null, at, 10)
            const topLeft = box.mapToItem(null, 0, 0)
            verify(pointer.x + box.width > root.width, "the tooltip would stick out at the pointer")
            compare(topLeft.x + box.width, root.width)
            compare(topLeft.y, pointer.y + 8)
            // A pointer further left, where the whole tooltip fits, puts it right at the pointer.
            mouseMove(button, 4, 10)
            const fits = button.mapToItem(null, 4, 10)
            if (fits.x + box.width <= root.width)
                tryCompare(box.mapToItem(null, 0, 0), "x", fits.x, Patience)
            mouseMove(root, 600, 400)
            tryVerify(() => button.openTooltip === null, Patience)
        }
    }
}
