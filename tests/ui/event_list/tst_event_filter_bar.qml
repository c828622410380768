import QtQuick
import QtTest
import "../common"
import Korvendal

Item {
    id: root
    width: 1024
    height: 100

    EventFilterBar { id: bar; width: root.width }

    UiTestCase {
        name: "EventFilterBar"
        when: windowShown

        function init() {
            App.month_filter_visible = true
            App.year_names = ["2025", "2024"]
            App.year_index = 0
            App.month_names = ["Januar", "Februar", "März", "April", "Mai", "Juni", "Juli",
                               "August", "September", "Oktober", "November", "Dezember"]
            App.month_index = 3
            Ui.clear()
            settled(bar)
        }

        function xIn(item) { return item.mapToItem(bar, 0, 0).x }

        function test_names_and_roles() {
            const year = findChild(bar, "yearLabel")
            compare(year.text, "Jahr")
            compare(year.Accessible.name, "Jahr")
            compare(year.Accessible.role, Accessible.StaticText)
            const month = findChild(bar, "monthLabel")
            compare(month.Accessible.name, "Monat")
            compare(month.Accessible.role, Accessible.StaticText)
            const yc = findChild(bar, "yearCombo")
            compare(yc.Accessible.role, Accessible.ComboBox)
            compare(yc.Accessible.name, "Jahr")
            const mc = findChild(bar, "monthCombo")
            compare(mc.Accessible.role, Accessible.ComboBox)
            compare(mc.Accessible.name, "Monat")
            compare(mc.currentText, "April")
        }

        function test_order_spacing_and_sizes() {
            const year = findChild(bar, "yearLabel")
            const yc = findChild(bar, "yearCombo")
            const month = findChild(bar, "monthLabel")
            const mc = findChild(bar, "monthCombo")
            compare(xIn(year), 8)
            compare(xIn(yc), xIn(year) + year.width + 16)
            compare(xIn(month), xIn(yc) + yc.width + 16)
            compare(xIn(mc), xIn(month) + month.width + 16)
            verify(yc.width >= 160)
            verify(mc.width >= 160)
            verify(yc.height >= 32)
            compare(yc.mapToItem(bar, 0, 0).y, 8)
            verify(bar.implicitHeight >= 48)
            compare(year.color, "#c8ccd2")
        }

        function test_month_part_follows_its_flag() {
            App.month_filter_visible = false
            tryVerify(function () { return findChild(bar, "monthLabel") === null }, Patience)
            tryVerify(function () { return findChild(bar, "monthCombo") === null }, Patience)
            App.month_filter_visible = true
            // Built anew, it shows the month App keeps.
            tryVerify(function () { return findChild(bar, "monthCombo") !== null }, Patience)
            compare(findChild(bar, "monthCombo").currentText, "April")
        }

        function test_user_pick_writes_the_index_and_raises_the_text() {
            const yc = findChild(bar, "yearCombo")
            yc.forceActiveFocus()
            keyClick(Qt.Key_Down)
            compare(App.year_index, 1)
            compare(Ui.raised(), ["select_year_filter:2024"])
            const mc = findChild(bar, "monthCombo")
            mc.forceActiveFocus()
            keyClick(Qt.Key_Up)
            compare(App.month_index, 2)
            compare(Ui.raised(), ["select_year_filter:2024", "rebuild_event_list:März"])
        }

        function test_controller_writes_raise_nothing_and_keep_the_position() {
            const yc = findChild(bar, "yearCombo")
            App.year_index = 1
            compare(yc.currentText, "2024")
            // A newer year on top: the index stays, so the entry at it is shown.
            App.year_names = ["2026", "2025", "2024"]
            compare(yc.currentIndex, 1)
            compare(yc.currentText, "2025")
            App.year_index = 0
            compare(yc.currentText, "2026")
            compare(Ui.raised(), [])
        }
    }
}
