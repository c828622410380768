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
        SettingsPage { width: root.width; height: root.height }
    }
    Component {
        id: listComponent
        FoundDashboardsList { width: 996 }
    }

    UiTestCase {
        name: "FoundDashboardsList"
        when: windowShown

        // The window object is shared with the other files' tests: leave it as found.
        function cleanup() { init() }
        function init() {
            App.settings_ha_dashboard = ""
            Calls.set_dashboards([])
            Calls.take()
        }
        function entries(list) {
            const out = []
            const column = findChild(list, "foundDashboardsEntries")
            for (let i = 0; i < column.children.length; ++i)
                if (column.children[i].objectName === "foundDashboardEntry")
                    out.push(column.children[i])
            return out
        }
        function xIn(item, base) { return item.mapToItem(base, 0, 0).x }

        function test_rows_in_order_and_a_click_writes_the_url_path() {
            Calls.set_dashboards([["Zeta  (zeta)", "zeta"], ["ohne-titel", "ohne-titel"],
                                  ["Zeta  (zeta-2)", "zeta-2"]])
            const list = createTemporaryObject(listComponent, root)
            settled(list)
            const buttons = entries(list)
            compare(buttons.map(b => b.text), ["Zeta  (zeta)", "ohne-titel", "Zeta  (zeta-2)"])
            mouseClick(buttons[0])
            compare(App.settings_ha_dashboard, "zeta")
            mouseClick(buttons[2])
            compare(App.settings_ha_dashboard, "zeta-2")
            // No callback, nothing else.
            compare(Calls.take(), [])
            compare(entries(list).length, 3)
        }

        function test_layout() {
            Calls.set_dashboards([["Kurz  (k)", "k"], ["Ein deutlich längerer Titel  (lang)", "lang"]])
            const list = createTemporaryObject(listComponent, root)
            settled(list)
            const title = findChild(list, "foundDashboardsTitle")
            const buttons = entries(list)
            compare(title.text, "Gefunden (klicken = übernehmen)")
            compare(String(title.color), "#c8ccd2")
            compare(xIn(title, list), 8)
            compare(title.width, 220)
            compare(title.y, 8)
            compare(title.height, list.height - 16)
            compare(xIn(buttons[0], list), 240)
            // Every entry as wide as the widest, 4 px apart.
            compare(buttons[0].width, buttons[1].width)
            fuzzyCompare(buttons[0].width, buttons[1].implicitWidth, 1)
            compare(buttons[1].y - buttons[0].y - buttons[0].height, 4)
            compare(list.implicitHeight, 8 + buttons[0].height + 4 + buttons[1].height + 8)
        }

        function test_accessibility() {
            Calls.set_dashboards([["Kiosk  (dashboard-kiosk)", "dashboard-kiosk"]])
            const list = createTemporaryObject(listComponent, root)
            const title = findChild(list, "foundDashboardsTitle")
            compare(title.Accessible.role, Accessible.StaticText)
            compare(title.Accessible.name, "Gefunden (klicken = übernehmen)")
            const b = entries(list)[0]
            compare(b.Accessible.role, Accessible.Button)
            compare(b.Accessible.name, "Kiosk  (dashboard-kiosk)")
        }

        function test_on_the_settings_page() {
            const p = createTemporaryObject(pageComponent, root)
            const cell = findChild(p, "foundDashboardsCell")
            const field = findChild(p, "haDashboardField")
            verify(!cell.item)
            verify(!cell.visible)
            Calls.set_dashboards([["Kiosk  (dashboard-kiosk)", "dashboard-kiosk"]])
            verify(cell.item !== null)
            settled(p)
            compare(cell.item.mapToItem(p, 0, 0).x, 14)
            compare(cell.item.width, 1024 - 28)
            // Typed text in the field is replaced by a click.
            App.settings_ha_dashboard = "getippt"
            const flick = findChild(p, "settingsScrollView").contentItem
            const b = entries(cell.item)[0]
            flick.contentY = Math.max(0, b.mapToItem(flick.contentItem, 0, 0).y - 100)
            settled(root)
            mouseClick(b)
            compare(App.settings_ha_dashboard, "dashboard-kiosk")
            compare(field.text, "dashboard-kiosk")
            Calls.set_dashboards([])
            verify(!cell.item)
        }
    }
}
